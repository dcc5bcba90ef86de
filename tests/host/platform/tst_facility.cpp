#include "host/platform/facility.h"
#include "host/platform/secure_store.h"
#include "support/fake_secure_store.h"
#include "support/task_runner.h"

#include <QtTest>

#include <memory>

namespace {

// An interface without a default: it must be installed before use.
class Gadget
{
public:
    static constexpr const char *facilityName = "gadget";
    virtual ~Gadget() = default;
    virtual int id() const = 0;
};

// Counts the gadgets alive, so a test sees when one is destroyed.
class CountedGadget final : public Gadget
{
public:
    explicit CountedGadget(int id) : _id(id) { ++alive; }
    ~CountedGadget() override { --alive; }
    int id() const override { return _id; }

    static inline int alive = 0;

private:
    int _id;
};

// An interface with a default made on first use.
class Widgetry
{
public:
    static constexpr const char *facilityName = "widgetry";
    virtual ~Widgetry() = default;
    int uses = 0;

    static std::shared_ptr<Widgetry> makeDefault()
    {
        ++defaultsMade;
        return std::make_shared<Widgetry>();
    }
    static inline int defaultsMade = 0;
};

} // namespace

class TestFacility : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        Facility<Gadget>::reset();
        Facility<Widgetry>::reset();
        Widgetry::defaultsMade = 0;
        QCOMPARE(CountedGadget::alive, 0);
    }

    void unregisteredFacilityNamesItself()
    {
        QVERIFY_THROWS_EXCEPTION(std::logic_error, Facility<Gadget>::get());
        try {
            Facility<Gadget>::get();
        } catch (const std::logic_error &error) {
            QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("The gadget facility is not registered"));
        }
    }

    void replacedImplementationLivesWhileHeld()
    {
        Facility<Gadget>::install<CountedGadget>(1);
        std::shared_ptr<Gadget> held = Facility<Gadget>::shared();

        Facility<Gadget>::install<CountedGadget>(2);
        QCOMPARE(Facility<Gadget>::get().id(), 2);
        QCOMPARE(held->id(), 1);
        QCOMPARE(CountedGadget::alive, 2);
        held.reset();
        QCOMPARE(CountedGadget::alive, 1);

        const std::shared_ptr<Gadget> previous = Facility<Gadget>::set(std::make_shared<CountedGadget>(3));
        QCOMPARE(previous->id(), 2);
        QCOMPARE(Facility<Gadget>::get().id(), 3);
    }

    void resetFreesAndUnregisters()
    {
        Facility<Gadget>::install<CountedGadget>(7);
        QCOMPARE(CountedGadget::alive, 1);
        QVERIFY(Facility<Gadget>::isRegistered());
        Facility<Gadget>::reset();
        QCOMPARE(CountedGadget::alive, 0);
        QVERIFY(!Facility<Gadget>::isRegistered());
        QVERIFY_THROWS_EXCEPTION(std::logic_error, Facility<Gadget>::get());

        // Installing nothing does the same.
        Facility<Gadget>::install<CountedGadget>(8);
        Facility<Gadget>::set(nullptr);
        QCOMPARE(CountedGadget::alive, 0);
        QVERIFY_THROWS_EXCEPTION(std::logic_error, Facility<Gadget>::get());
    }

    void defaultIsMadeOnFirstUseAndAfreshAfterReset()
    {
        Facility<Widgetry>::get().uses = 5;
        QCOMPARE(Facility<Widgetry>::get().uses, 5);
        QCOMPARE(Widgetry::defaultsMade, 1);

        Facility<Widgetry>::reset();
        QCOMPARE(Facility<Widgetry>::get().uses, 0);
        QCOMPARE(Widgetry::defaultsMade, 2);

        // An installed implementation takes the default's place.
        Widgetry *installed = Facility<Widgetry>::install<Widgetry>();
        QCOMPARE(&Facility<Widgetry>::get(), installed);
        QCOMPARE(Widgetry::defaultsMade, 2);
    }

    // A test that installs a new store while the last one is still
    // answering: the answer comes from the store that was asked.
    void answerInFlightOutlivesReplacement()
    {
        FakeSecureStore *first = Facility<SecureStore>::install<FakeSecureStore>();
        first->asynchronous = true;
        first->entries.insert(QStringLiteral("key"), QStringLiteral("from the first"));
        const std::weak_ptr<SecureStore> firstAlive = Facility<SecureStore>::shared();
        QCoro::Task<std::optional<QString>> reading = SecureStore::instance().read(QStringLiteral("key"));

        FakeSecureStore *second = Facility<SecureStore>::install<FakeSecureStore>();
        second->entries.insert(QStringLiteral("key"), QStringLiteral("from the second"));
        QVERIFY(!firstAlive.expired());

        const auto outcome = runTask(std::move(reading));
        QVERIFY(outcome.ok());
        QCOMPARE(outcome.value->value_or(QString()), QStringLiteral("from the first"));
        QCOMPARE(second->operations, QStringList());
        // Freed once the answer is given.
        QVERIFY(firstAlive.expired());
        Facility<SecureStore>::reset();
    }
};

QTEST_GUILESS_MAIN(TestFacility)
#include "tst_facility.moc"
