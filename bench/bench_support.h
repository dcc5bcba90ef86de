#pragma once

// Shared pieces of the benchmarks: the median of a series of figures, the
// processor time of a process, one way to print a figure against its
// target, and sample conversation files
// encrypted exactly as the conversation store writes them.
#include "app/models/chat.h"
#include "host/crypto/aes_cipher.h"
#include "host/crypto/secure_random.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Processor time a process has used so far, in milliseconds (user and
// system, from /proc; 10 ms steps); 0 when it cannot be read. Under Wine the
// Windows program runs in the process started, so this is the program's own
// (wineserver's is not in it).
inline double processorMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray text = stat.readAll();
    // The fields after the command name, which is in parentheses.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return 0;
    }
    const double ticks = fields[11].toDouble() + fields[12].toDouble(); // utime, stime
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The machine-readable form of a figure, which bench/figures.sh collects:
//   FIGURE<TAB>name<TAB>value<TAB>unit<TAB>target<TAB>met
// with "-" as target and met when the figure has no target; met is "yes" or
// "no". The benchmark decides whether its target is met.
inline void printFigureLine(const char *name, double value, const char *unit, const char *target = nullptr,
                            std::optional<bool> met = std::nullopt)
{
    std::printf("FIGURE\t%s\t%.2f\t%s\t%s\t%s\n", name, value, unit, target && *target ? target : "-",
                met ? (*met ? "yes" : "no") : "-");
    std::fflush(stdout);
}

// One line per figure: what was measured, its value, and the target with
// whether it is met ("no target" when there is none); then its
// machine-readable line.
//   load, 1000 x 50 conversations: 92.4 ms (median of 7; 80.1 ms processor) | target: under 150 ms | met
inline void printFigure(const char *figure, double value, const char *unit, const char *detail,
                        std::optional<double> upperBound, const char *target)
{
    std::printf("%s: %.2f %s (%s) | ", figure, value, unit, detail);
    if (upperBound) {
        std::printf("target: %s | %s\n", target, value <= *upperBound ? "met" : "NOT MET");
    } else {
        std::printf("no target\n");
    }
    std::fflush(stdout);
    printFigureLine(figure, value, unit, upperBound ? target : nullptr,
                    upperBound ? std::optional<bool>(value <= *upperBound) : std::nullopt);
}

inline QByteArray sampleConversationFile(const QByteArray &key, int index, int messages)
{
    Chat chat(randomUuidV4(), {}, QStringLiteral("Conversation %1").arg(index));
    for (int m = 0; m < messages; ++m) {
        const QString text = m % 2 == 0
            ? QStringLiteral("Question %1: how do I make the store faster? Ünïcödé ✓").arg(m)
            : QStringLiteral("**Answer %1**\n\n- one point\n- another point with `code`\n\n").arg(m).repeated(4);
        chat.messages().append(std::make_shared<ChatMessage>(m % 2 == 0 ? "user" : "model", text));
    }
    const std::string plaintext = compactJson(chat.toJson());
    const QByteArray iv = secureRandomBytes(16);
    const QByteArray cipher = AesCipher::encrypt(key, iv, QByteArray::fromStdString(plaintext));
    return "{\"iv\":\"" + iv.toBase64(QByteArray::Base64UrlEncoding) + "\",\"cipher\":\"" + cipher.toBase64() + "\"}";
}

// Writes `count` conversations into the folder; returns the bytes written,
// or -1 when a file cannot be written.
inline qint64 writeSampleConversations(const QString &folder, const QByteArray &key, int count, int messagesEach)
{
    qint64 total = 0;
    for (int i = 0; i < count; ++i) {
        const QByteArray content = sampleConversationFile(key, i, messagesEach);
        QFile file(QStringLiteral("%1/%2.chat").arg(folder).arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
            return -1;
        }
        total += content.size();
    }
    return total;
}
