#pragma once

// Files and folders that only the current user may open, through the
// Windows API and free of Qt: each is created with a protected access list
// (nothing inherited from the folder it is in) that grants the user who
// runs the program full control and nobody else anything. Used by the
// program's private-file writer and by the Windows test host that checks
// it under Wine.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

// Which object the attributes are for: a folder's entry is inherited by
// what is created inside it.
enum class OwnerOnlyKind { File, Folder };

// The security attributes of an owner-only file or folder, made from the
// user of the process's token.
class OwnerOnlySecurity
{
public:
    explicit OwnerOnlySecurity(OwnerOnlyKind kind);
    OwnerOnlySecurity(const OwnerOnlySecurity &) = delete;
    OwnerOnlySecurity &operator=(const OwnerOnlySecurity &) = delete;

    // Zero when the attributes are ready, else the Windows error that
    // stopped them.
    DWORD error() const { return _error; }
    // For CreateFileW and CreateDirectoryW; null when not ready.
    SECURITY_ATTRIBUTES *attributes() { return _error == 0 ? &_attributes : nullptr; }

private:
    std::vector<unsigned char> _user; // TOKEN_USER with the SID behind it
    std::vector<unsigned char> _acl;
    SECURITY_DESCRIPTOR _descriptor{};
    SECURITY_ATTRIBUTES _attributes{};
    DWORD _error = 0;
};

// A file written owner-only in pieces: the bytes go to a new file beside
// the path, created owner-only, and commit() moves it over the path
// (replacing a file or a link of that name, never following it), written
// to the disk first when flush is set. Until then the path is left as it
// was; a writer dropped without a commit removes its new file. Each call
// returns 0, or the Windows error.
class OwnerOnlyFileWriter
{
public:
    OwnerOnlyFileWriter() = default;
    ~OwnerOnlyFileWriter();
    OwnerOnlyFileWriter(const OwnerOnlyFileWriter &) = delete;
    OwnerOnlyFileWriter &operator=(const OwnerOnlyFileWriter &) = delete;

    DWORD open(const std::wstring &path);
    DWORD write(const void *data, std::size_t size);
    DWORD commit(bool flush);

private:
    void _discard();

    std::wstring _path;
    std::wstring _temporary;
    HANDLE _file = INVALID_HANDLE_VALUE;
};

// Writes a whole file owner-only through an OwnerOnlyFileWriter: the bytes go to a new file beside it,
// created owner-only, written to the disk first when flush is set, and then
// moved over the path (replacing a file or a link of that name, never
// following it). Returns 0, or the Windows error; on failure the path is
// left as it was.
DWORD writeOwnerOnlyFile(const std::wstring &path, const void *data, std::size_t size, bool flush);

// Opens a file for appending, creating it owner-only when it is missing;
// with createNew only a file it creates itself (ERROR_FILE_EXISTS when the
// name is taken). An existing file keeps its access list. Returns
// INVALID_HANDLE_VALUE with the error in GetLastError() on failure.
HANDLE openOwnerOnlyForAppend(const std::wstring &path, bool createNew);

// Creates one folder owner-only; its parent must exist. Returns 0, or the
// Windows error (ERROR_ALREADY_EXISTS when the name is taken).
DWORD createOwnerOnlyFolder(const std::wstring &path);
