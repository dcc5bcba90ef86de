#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// The overlay's display rules, apart from any widget: which layers a mode
// shows, how far the keys move the font size and the contrast, how tall
// the minimap is, and the texts of the help card and the hint.
namespace overlay_rules {

inline const QString modeFull = QStringLiteral("full");
inline const QString modeKeys = QStringLiteral("keys");
inline const QString modeNone = QStringLiteral("none");

// "full" right after entry, "keys" while help is asked for, else "none".
// With displayState "none" the help state decides; otherwise the display
// state does.
QString effectiveMode(const QString &displayState, const QString &helpState);

constexpr int initialFontSize = 24;
constexpr int fontSizeStep = 5;
constexpr int minFontSize = 12;  // a step that would go below is refused
constexpr int maxFontSize = 100; // a step that would go above is refused
constexpr int initialContrast = 0;
constexpr int minContrast = 0;
constexpr int maxContrast = 10;

// The value after one key press, or none when the press is refused.
std::optional<int> steppedFontSize(int fontSize, int direction);
std::optional<int> steppedContrast(int contrast, int direction);

// Opacity of the black backdrop, 0 to 255.
int backdropAlpha(int contrast);

constexpr int minimapWidth = 400;
// The minimap's height in logical pixels for a picture of the given size:
// the integer part of height * 400 / width, worked out in floating point.
// 0 (an empty layer) when that is below 1 or cannot be worked out (a width
// of 0 or less). A tall picture gives a box taller than the window; the
// window clips it.
qint64 minimapHeight(qint64 width, qint64 height);

QString helpText();
inline const QString startLine = QStringLiteral("\n\nClick anywhere to begin.");
// The help card's text in a mode other than "none".
QString helpCardText(const QString &mode);

inline const QString hintText = QStringLiteral("Ctrl+Esc to exit overlay");
// The hint's first line instead while the program does not hold Ctrl+Esc:
// giving the window the focus leaves the overlay as well.
inline const QString exitByFocusText =
    QStringLiteral("Switch to the V\u0101rnu window (task bar or Alt+Tab) to exit overlay");

// The hint's second line: whether screen capture and sharing leave the
// overlay out. Hidden only when the window's display affinity was read
// back non-zero after it was set; anything else (no plug-in, a system
// without the exclusion, a failed read) is visible.
inline const QString hiddenFromCaptureLine = QStringLiteral("Hidden from screen capture");
inline const QString visibleToCaptureLine = QStringLiteral("Visible to screen capture and sharing on this system");
inline const QString &captureLine(bool hidden)
{
    return hidden ? hiddenFromCaptureLine : visibleToCaptureLine;
}

// The hint's line for a key the hotkey service refused: "Ctrl+Space is
// taken by another program", or "Ctrl+F1 is not available: <reason>" for
// any other reason.
QString unavailableKeyLine(const QString &combination, const QString &reason);

} // namespace overlay_rules
