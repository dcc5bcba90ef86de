// libFuzzer target for the environment-file reader. Any text must parse
// without crashing, and the table it yields must keep the reader's
// promises: keys are non-empty, trimmed, unique, and hold no "=".

#include "host/platform/env_file_reader.h"

#include <QSet>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const EnvFileReader::Entries entries = EnvFileReader::parse(text);
    QSet<QString> seen;
    for (const auto &[key, value] : entries) {
        if (key.isEmpty() || key != key.trimmed() || key.contains(QLatin1Char('=')) || seen.contains(key)) {
            std::abort();
        }
        seen.insert(key);
    }
    return 0;
}
