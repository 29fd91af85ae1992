// The page's own files (service/dashboard/), built into the program by
// service/embedFiles.cmake: nothing of ours is looked up at run time.
#ifndef VORLAN_SERVICE_DASHBOARDFILES_H
#define VORLAN_SERVICE_DASHBOARDFILES_H

#include <optional>
#include <string_view>

namespace vorlan::service {

// The content of the file named `name` ("index.html", "dashboard.js", ...)
// as it was at build time; none for a name not built in. Static storage.
std::optional<std::string_view> dashboardFile(std::string_view name);

}  // namespace vorlan::service

#endif
