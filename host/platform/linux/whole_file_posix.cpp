#include "host/platform/whole_file.h"

#include <QFile>

#include <algorithm>
#include <stdexcept>
#include <string>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *reason)
{
    throw std::runtime_error(reason);
}

[[noreturn]] void failWithErrno()
{
    throw std::runtime_error(std::strerror(errno));
}

class Descriptor
{
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() { ::close(fd); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    const int fd;
};

} // namespace

void readWholeFile(const QString &path, qint64 maxSize, QByteArray &content, qint64 &modifiedMs)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        failWithErrno();
    }
    const Descriptor file(fd);
    struct stat status{};
    if (::fstat(fd, &status) != 0) {
        failWithErrno();
    }
    if (!S_ISREG(status.st_mode)) {
        fail("Not a regular file");
    }
    if (status.st_size > maxSize) {
        fail("The file is too large");
    }
    modifiedMs = qint64(status.st_mtim.tv_sec) * 1000 + qint64(status.st_mtim.tv_nsec) / 1000000;
    // One byte more than the size tells a file that grew meanwhile; the
    // loop ends at the end of the file or past the limit.
    const qint64 want = std::min<qint64>(qint64(status.st_size), maxSize) + 1;
    content.resize(want);
    qint64 have = 0;
    for (;;) {
        const qint64 room = qint64(content.size()) - have;
        const ssize_t got = ::read(fd, content.data() + have, size_t(room));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno();
        }
        if (got == 0) {
            break;
        }
        have += got;
        if (have > maxSize) {
            fail("The file is too large");
        }
        if (have == content.size()) {
            content.resize(std::min<qint64>(have * 2, maxSize + 1));
        }
    }
    content.resize(have);
}
