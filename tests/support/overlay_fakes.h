#pragma once

// Scripted stand-ins for what the overlay talks to: the global-hotkey
// service, the screen-capture and capture-exclusion platforms and the
// service's image analysis.

#include "app/components/overlay.h"
#include "glassveil/glassveil_platform.h"
#include "host/channels/standard_codec.h"
#include "host/platform/hotkey_service.h"
#include "screen_grabber/screen_grabber_platform.h"
#include "utils/app_logger.h"

#include <QCoro/QCoroTimer>
#include <QList>
#include <QMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace std::chrono_literals;

// Registers in memory; the test presses keys by their combination. A
// combination listed in refusals is refused after the given delay, as a
// key taken by another program.
class FakeHotKeyService final : public HotKeyService
{
public:
    struct Registration
    {
        HotKey hotKey;
        Handler handler;
    };

    QCoro::Task<> registerHotKey(HotKey hotKey, Handler onKeyDown) override
    {
        ++registerCalls;
        const auto refusal = refusals.constFind(hotKey.displayText());
        if (refusal != refusals.constEnd()) {
            co_await QCoro::sleepFor(*refusal);
            const HotKeyUnavailableError error(hotKey, QStringLiteral("taken by another program"));
            alog.w(QStringLiteral("WARNING: ") + QString::fromUtf8(error.what()));
            throw error;
        }
        registered.append({hotKey, std::move(onKeyDown)});
    }

    QCoro::Task<> unregisterHotKey(HotKey hotKey) override
    {
        unregistered.append(hotKey.identifier);
        for (qsizetype i = 0; i < registered.size(); ++i) {
            if (registered[i].hotKey.identifier == hotKey.identifier) {
                registered.removeAt(i);
                break;
            }
        }
        co_return;
    }

    // Runs the key-down handler of the registered combination; false when
    // none is registered.
    bool press(const QString &combination)
    {
        for (const Registration &registration : std::as_const(registered)) {
            if (registration.hotKey.displayText() == combination) {
                const Registration copy = registration;
                copy.handler(copy.hotKey);
                return true;
            }
        }
        return false;
    }

    QList<Registration> registered;
    QStringList unregistered;
    QMap<QString, std::chrono::milliseconds> refusals;
    int registerCalls = 0;
};

// Answers each capture with the next scripted step after its delay; once
// the script is used up, with null (nothing captured).
class ScriptedScreenGrabber final : public ScreenGrabberPlatform
{
public:
    struct Step
    {
        codec::Value reply;
        std::optional<std::string> error;
        std::chrono::milliseconds delay{0};
    };

    static codec::Value capture(std::int64_t width, std::int64_t height, const QByteArray &png)
    {
        codec::Map map;
        map.push_back({codec::Value("width"), codec::Value(width)});
        map.push_back({codec::Value("height"), codec::Value(height)});
        map.push_back({codec::Value("pngBytes"), codec::Value(codec::Bytes(png.begin(), png.end()))});
        return codec::Value(std::move(map));
    }

    QCoro::Task<codec::Value> grabScreen() override
    {
        ++calls;
        if (onGrab) {
            onGrab();
        }
        Step step;
        if (!steps.isEmpty()) {
            step = steps.takeFirst();
        }
        co_await QCoro::sleepFor(step.delay);
        if (step.error) {
            throw std::runtime_error(*step.error);
        }
        co_return step.reply;
    }

    QList<Step> steps;
    int calls = 0;
    // Called as each capture is asked for, to look at the screen then.
    std::function<void()> onGrab;
};

// Counts the requests to exclude the window from capture; reads back the
// scripted affinity, or fails with the scripted error.
class CountingGlassveil final : public GlassveilPlatform
{
public:
    QCoro::Task<> block() override
    {
        ++calls;
        if (blockError) {
            throw std::runtime_error(*blockError);
        }
        co_return;
    }
    QCoro::Task<qint64> displayAffinity() override
    {
        ++reads;
        if (readError) {
            throw std::runtime_error(*readError);
        }
        co_return affinity;
    }
    int calls = 0;
    int reads = 0;
    qint64 affinity = 0;
    std::optional<std::string> blockError;
    std::optional<std::string> readError;
};

// The service's image analysis, scripted: each call waits, then answers
// the next scripted answer (or fails with its error).
class ScriptedAnalysis
{
public:
    struct Answer
    {
        std::optional<QString> text;
        std::optional<std::string> error;
        std::chrono::milliseconds delay{10};
    };
    struct Call
    {
        QString prompt;
        QByteArray pngBytes;
    };

    OverlayView::AnalyzeImage function()
    {
        return [this](QString prompt, QByteArray pngBytes) { return _analyze(std::move(prompt), std::move(pngBytes)); };
    }

    QList<Answer> answers;
    QList<Call> calls;
    int finished = 0;

private:
    QCoro::Task<std::optional<QString>> _analyze(QString prompt, QByteArray pngBytes)
    {
        calls.append({prompt, pngBytes});
        Answer answer{QStringLiteral("an answer"), std::nullopt};
        if (!answers.isEmpty()) {
            answer = answers.takeFirst();
        }
        co_await QCoro::sleepFor(answer.delay);
        ++finished;
        if (answer.error) {
            throw std::runtime_error(*answer.error);
        }
        co_return answer.text;
    }
};
