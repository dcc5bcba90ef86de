#include "host/channels/screen_grabber_handler.h"

#include "host/channels/messenger.h"
#include "host/image/png_encoder.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <exception>

namespace {

const char *const kChannel = "screen_grabber";

// The screen of the program's window: the active one, else the first
// visible top-level window; the primary screen when there is none.
QScreen *programScreen()
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        if (QWidget *active = QApplication::activeWindow()) {
            if (QScreen *screen = active->screen()) {
                return screen;
            }
        }
        const auto windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows) {
            if (window->isVisible() && window->screen()) {
                return window->screen();
            }
        }
    }
    return QGuiApplication::primaryScreen();
}

} // namespace

codec::Value grabScreenReply()
{
    QScreen *screen = programScreen();
    if (!screen) {
        return {};
    }
    const QImage image = screen->grabWindow(0).toImage();
    if (image.isNull()) {
        return {};
    }
    const QByteArray png = encodePng(image);
    codec::Map reply;
    reply.push_back({codec::Value("width"), codec::Value(static_cast<std::int64_t>(image.width()))});
    reply.push_back({codec::Value("height"), codec::Value(static_cast<std::int64_t>(image.height()))});
    reply.push_back({codec::Value("pngBytes"),
                     codec::Value(codec::Bytes(png.constBegin(), png.constEnd()))});
    return codec::Value(std::move(reply));
}

void registerScreenGrabberHandler(Messenger &messenger)
{
    messenger.setHandler(kChannel, [](codec::Bytes message, std::unique_ptr<Messenger::Responder> responder) {
        codec::MethodCall call;
        try {
            call = codec::decodeMethodCall(message);
        } catch (const codec::DecodeError &error) {
            responder->reply(codec::encodeReply(codec::Reply::error(
                "invalid_message", std::string("Could not decode the method call: ") + error.what())));
            return;
        }
        if (call.method != "grabScreen") {
            responder->reply(codec::encodeReply(codec::Reply::notImplemented()));
            return;
        }
        try {
            responder->reply(codec::encodeReply(codec::Reply::success(grabScreenReply())));
        } catch (const std::exception &error) {
            responder->reply(codec::encodeReply(codec::Reply::error("capture_failed", std::string(error.what()))));
        }
    });
}
