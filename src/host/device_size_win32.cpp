/*
 * Gives the size in bytes of a regular file from its length, or of a disk from its drive geometry.
 * A disk that cannot be opened or does not answer raises std::runtime_error with the Win32 error
 * number.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fmt/format.h>
#include <windows.h>
#include <winioctl.h>

#include <stdexcept>

#include "host/device_size.hpp"

namespace hotspot {

std::uint64_t get_device_size(const std::filesystem::path& device) {
    std::error_code ec;
    // With an error_code the check does not throw on a path it cannot examine; such a path goes on
    // to CreateFileW().
    if (std::filesystem::is_regular_file(device, ec)) {
        return std::filesystem::file_size(device);
    }
    // A disk (\\.\PhysicalDriveN) answers its geometry without read access.
    HANDLE handle = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::runtime_error(
            fmt::format("cannot read the size of {}: error {}", device.string(), GetLastError()));
    }
    DISK_GEOMETRY_EX geometry{};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry,
                                    sizeof(geometry), &returned, nullptr);
    // Read before CloseHandle(), which may change the last error.
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok) {
        throw std::runtime_error(
            fmt::format("cannot read the size of {}: error {}", device.string(), error));
    }
    return static_cast<std::uint64_t>(geometry.DiskSize.QuadPart);
}

}  // namespace hotspot
