#include "host/platform/windows/owner_only_file.h"

#include <algorithm>
#include <atomic>

namespace {

// Closes a handle when it goes out of scope.
class Handle
{
public:
    explicit Handle(HANDLE handle) : _handle(handle) {}
    ~Handle()
    {
        if (valid()) {
            CloseHandle(_handle);
        }
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    bool valid() const { return _handle && _handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return _handle; }

private:
    HANDLE _handle;
};

// A name beside the target that no other write uses: the process id and a
// counter of this process.
std::wstring temporaryName(const std::wstring &path, unsigned attempt)
{
    static std::atomic<unsigned> counter{0};
    return path + L".~" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++) + L"-"
           + std::to_wstring(attempt) + L".tmp";
}

} // namespace

OwnerOnlySecurity::OwnerOnlySecurity(OwnerOnlyKind kind)
{
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
        _error = GetLastError();
        return;
    }
    Handle token(rawToken);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) {
        _error = GetLastError();
        return;
    }
    _user.resize(size);
    if (!GetTokenInformation(token.get(), TokenUser, _user.data(), size, &size)) {
        _error = GetLastError();
        return;
    }
    const PSID sid = reinterpret_cast<TOKEN_USER *>(_user.data())->User.Sid;

    // One access-allowed entry: the user, full control; in a folder it is
    // inherited by what is created inside.
    const DWORD aclSize = DWORD(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
    _acl.resize(aclSize);
    PACL acl = reinterpret_cast<PACL>(_acl.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION)
        || !AddAccessAllowedAceEx(acl, ACL_REVISION,
                                  kind == OwnerOnlyKind::Folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0,
                                  FILE_ALL_ACCESS, sid)
        || !InitializeSecurityDescriptor(&_descriptor, SECURITY_DESCRIPTOR_REVISION)
        || !SetSecurityDescriptorOwner(&_descriptor, sid, FALSE)
        || !SetSecurityDescriptorDacl(&_descriptor, TRUE, acl, FALSE)
        // Protected: the folder's inheritable entries do not join it.
        || !SetSecurityDescriptorControl(&_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        _error = GetLastError();
        return;
    }
    _attributes.nLength = sizeof(_attributes);
    _attributes.lpSecurityDescriptor = &_descriptor;
    _attributes.bInheritHandle = FALSE;
}

OwnerOnlyFileWriter::~OwnerOnlyFileWriter()
{
    _discard();
}

void OwnerOnlyFileWriter::_discard()
{
    if (_file != INVALID_HANDLE_VALUE) {
        CloseHandle(_file);
        _file = INVALID_HANDLE_VALUE;
        DeleteFileW(_temporary.c_str());
    }
}

DWORD OwnerOnlyFileWriter::open(const std::wstring &path)
{
    _discard();
    OwnerOnlySecurity security(OwnerOnlyKind::File);
    if (security.error()) {
        return security.error();
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::wstring temporary = temporaryName(path, attempt);
        const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, security.attributes(),
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            _path = path;
            _temporary = std::move(temporary);
            _file = file;
            return 0;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return GetLastError();
        }
    }
    return ERROR_FILE_EXISTS;
}

DWORD OwnerOnlyFileWriter::write(const void *data, std::size_t size)
{
    if (_file == INVALID_HANDLE_VALUE) {
        return ERROR_INVALID_HANDLE;
    }
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::size_t written = 0;
    while (written < size) {
        const DWORD chunk = DWORD(std::min<std::size_t>(size - written, 1u << 30));
        DWORD done = 0;
        if (!WriteFile(_file, bytes + written, chunk, &done, nullptr)) {
            return GetLastError();
        }
        if (done == 0) {
            return ERROR_WRITE_FAULT;
        }
        written += done;
    }
    return 0;
}

DWORD OwnerOnlyFileWriter::commit(bool flush)
{
    if (_file == INVALID_HANDLE_VALUE) {
        return ERROR_INVALID_HANDLE;
    }
    DWORD error = 0;
    if (flush && !FlushFileBuffers(_file)) {
        error = GetLastError();
    }
    const bool closed = CloseHandle(_file) != FALSE;
    _file = INVALID_HANDLE_VALUE;
    if (error == 0 && !closed) {
        error = GetLastError();
    }
    if (error == 0
        && !MoveFileExW(_temporary.c_str(), _path.c_str(),
                        MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0))) {
        error = GetLastError();
    }
    if (error != 0) {
        DeleteFileW(_temporary.c_str());
    }
    return error;
}

DWORD writeOwnerOnlyFile(const std::wstring &path, const void *data, std::size_t size, bool flush)
{
    OwnerOnlyFileWriter writer;
    DWORD error = writer.open(path);
    if (error == 0) {
        error = writer.write(data, size);
    }
    if (error == 0) {
        error = writer.commit(flush);
    }
    return error;
}

HANDLE openOwnerOnlyForAppend(const std::wstring &path, bool createNew)
{
    OwnerOnlySecurity security(OwnerOnlyKind::File);
    if (security.error()) {
        SetLastError(security.error());
        return INVALID_HANDLE_VALUE;
    }
    // The security attributes apply only when the file is created.
    return CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       security.attributes(), createNew ? CREATE_NEW : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

DWORD createOwnerOnlyFolder(const std::wstring &path)
{
    OwnerOnlySecurity security(OwnerOnlyKind::Folder);
    if (security.error()) {
        return security.error();
    }
    return CreateDirectoryW(path.c_str(), security.attributes()) ? 0 : GetLastError();
}
