#pragma once

// What the check of private names reads: the members it must report are
// named _shown..., the others _hidden... or plain names.

class Widget : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int value READ value)

    void _hiddenByDefault();

public:
    explicit Widget(QWidget *parent = nullptr) : QWidget(parent), _hiddenField{1} {}
    int value() const { return _hiddenField; }
    void _shownFunction(const QString &text = {});
    static constexpr int _shownConstant = 3;
    std::function<void(int)> _shownCallback;
    /* public: { _notCode(); */
    QCoro::Task<std::map<int, std::vector<int>>> _shownTask(QString a);
    bool operator<(const Widget &other) const;
    friend class WidgetTestAccess;

public Q_SLOTS:
    void _shownSlot();

Q_SIGNALS:
    void _shownSignal(int _parameterName);

protected:
    void _hiddenProtected();

private Q_SLOTS:
    void _hiddenSlot();

private:
    struct Inner
    {
        int _shownInStruct = 0;

    private:
        int _hiddenInStruct = 0;
    };
    enum class Kind { _hiddenEnumerator };
    int _hiddenField;
    QString _hiddenText = QStringLiteral("public: int _notCode;");
};

struct Plain
{
    // public: _notCode()
    QList<int> _shownInPlain{1, 2};
    void plain() { int _hiddenLocal = 0; }
};
