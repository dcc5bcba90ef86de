// libFuzzer target for the environment-file reader. Any text must parse
// without crashing, or fail with std::runtime_error when its references
// expand too far; the table it yields must keep the reader's promises: keys
// are non-empty, trimmed, unique, and hold no "=".

#include "host/platform/env_file_reader.h"

#include <QSet>

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    EnvFileReader::Entries entries;
    try {
        entries = EnvFileReader::parse(text);
    } catch (const std::runtime_error &) {
        return 0;
    }
    QSet<QString> seen;
    for (const auto &[key, value] : entries) {
        if (key.isEmpty() || key != key.trimmed() || key.contains(QLatin1Char('=')) || seen.contains(key)) {
            std::abort();
        }
        seen.insert(key);
    }
    return 0;
}
