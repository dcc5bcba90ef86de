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
    // Closes now; the error of CloseHandle, or 0.
    DWORD close()
    {
        const bool closed = CloseHandle(_handle) != FALSE;
        _handle = nullptr;
        return closed ? 0 : GetLastError();
    }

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

DWORD writeOwnerOnlyFile(const std::wstring &path, const void *data, std::size_t size, bool flush)
{
    OwnerOnlySecurity security(OwnerOnlyKind::File);
    if (security.error()) {
        return security.error();
    }
    std::wstring temporary;
    HANDLE raw = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = temporaryName(path, attempt);
        raw = CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, security.attributes(), CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            return GetLastError();
        }
    }
    if (raw == INVALID_HANDLE_VALUE) {
        return ERROR_FILE_EXISTS;
    }
    Handle file(raw);
    DWORD error = 0;
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::size_t written = 0;
    while (written < size && error == 0) {
        const DWORD chunk = DWORD(std::min<std::size_t>(size - written, 1u << 30));
        DWORD done = 0;
        if (!WriteFile(file.get(), bytes + written, chunk, &done, nullptr)) {
            error = GetLastError();
        } else if (done == 0) {
            error = ERROR_WRITE_FAULT;
        }
        written += done;
    }
    if (error == 0 && flush && !FlushFileBuffers(file.get())) {
        error = GetLastError();
    }
    const DWORD closing = file.close();
    if (error == 0) {
        error = closing;
    }
    if (error == 0
        && !MoveFileExW(temporary.c_str(), path.c_str(),
                        MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0))) {
        error = GetLastError();
    }
    if (error != 0) {
        DeleteFileW(temporary.c_str());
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
