// The detail of the last failure on this thread: what the status code's
// fixed message cannot say (the path and the system's error, the file
// name, libcurl's text and the URL, the refused setting). KestGetErrorDetail
// hands it out. Each exported call starts by clearing it, so it always
// belongs to the call made last on the thread; a call that went on with a
// default in place of a refused value leaves its detail even when it
// succeeds. Per thread: no lock. Nothing here throws: a detail that finds
// no memory is left empty.
#ifndef VORLAN_RUNTIME_ERRORDETAIL_H
#define VORLAN_RUNTIME_ERRORDETAIL_H

#include <string>
#include <string_view>

namespace vorlan {

// Sets the detail, replacing what was there.
void setErrorDetail(std::string_view text) noexcept;
// Adds to the detail, after "; " when there is one already.
void addErrorDetail(std::string_view text) noexcept;
// "<what> <path>: <strerror(errorNumber)>" as the detail.
void setFileErrorDetail(std::string_view what, std::string_view path,
                        int errorNumber) noexcept;
void clearErrorDetail() noexcept;
const std::string& errorDetail() noexcept;

}  // namespace vorlan

#endif
