// windows.h must come before the other Windows headers.
// clang-format off
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <iterator>
#include <random>
#include <string>
#include <system_error>

#include "util/files.hpp"
#include "util/files_native.hpp"

namespace hotspot {
namespace {

// Reads the thread's last error at the moment of the call, so a caller that frees or closes
// something first must save the code and put it back with SetLastError.
[[noreturn]] void raise_last_error(const char* what, const std::filesystem::path& fpath) {
    throw std::filesystem::filesystem_error(
        what, fpath, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

}  // namespace

std::uint64_t get_free_space_in_dir(const std::filesystem::path& folder) {
    ULARGE_INTEGER total_free{};
    if (!::GetDiskFreeSpaceExW(folder.c_str(), nullptr, nullptr, &total_free)) {
        return 0;
    }
    return total_free.QuadPart;
}

namespace native {

std::FILE* open_for_reading(const std::filesystem::path& fpath) {
    // The path's native text is wide on Windows, so names outside the ANSI code page open too.
    return ::_wfopen(fpath.c_str(), L"rb");
}

// The flags leave out FILE_FLAG_OPEN_REPARSE_POINT, so a link opens its target and both paths give
// the same identity.
FileIdentity file_identity(const std::filesystem::path& fpath) {
    // Folders open only with backup semantics; reading their attributes needs no right.
    HANDLE handle =
        ::CreateFileW(fpath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        raise_last_error("cannot open", fpath);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(handle, &info);
    // Saved before CloseHandle, which may overwrite it, and put back below for raise_last_error.
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (!ok) {
        ::SetLastError(error);
        raise_last_error("cannot read file information", fpath);
    }
    // Widened before the shift, since shifting a 32-bit DWORD by 32 is undefined. High 1 and low 5
    // give 4294967301.
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::filesystem::path make_private_folder(const std::filesystem::path& parent) {
    // A protected ACL granting the owner alone full access, inherited by the content.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The call allocates the descriptor, so each way out after it succeeds needs a LocalFree.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;OICI;FA;;;OW)", SDDL_REVISION_1, &descriptor, nullptr)) {
        raise_last_error("cannot create temporary folder", parent);
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    static constexpr wchar_t letters[] = L"abcdefghijklmnopqrstuvwxyz0123456789_";
    std::random_device random;
    // std::size counts the closing null: of 38 elements the last letter is at index 36, so the
    // null cannot be picked.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(letters)) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name = L"tmp-";
        for (int i = 0; i < 8; ++i) {
            name += letters[pick(random)];
        }
        const std::filesystem::path candidate = parent / name;
        // The ACL is applied as the folder is created, leaving no moment with the parent's
        // inherited rights.
        if (::CreateDirectoryW(candidate.c_str(), &attributes)) {
            ::LocalFree(descriptor);
            return candidate;
        }
        // Only a taken name is worth another try; another error, such as a missing parent, would
        // come back with a new name too.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            const DWORD error = ::GetLastError();
            ::LocalFree(descriptor);
            ::SetLastError(error);
            raise_last_error("cannot create temporary folder", parent);
        }
    }
    ::LocalFree(descriptor);
    ::SetLastError(ERROR_ALREADY_EXISTS);
    raise_last_error("cannot create temporary folder", parent);
}

}  // namespace native
}  // namespace hotspot
