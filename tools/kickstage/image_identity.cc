/*
 * Gathers the build's date, host and user into a record, then pairs that record with a board to
 * give the "uqi:" attribute list. A value that could not be found stays an empty string, and its
 * key is still listed. Creation and modification keys take the same values.
 */
#include "image_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "image_error.h"
#include "image_text.h"

namespace kickstage {
namespace {

std::string format_time(time_t t, bool utc) {
  struct tm tm;
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[80];
  // UTC is spelled out because glibc's %Z gives GMT after gmtime_r; 0 seconds yields "1970-01-01
  // 00:00:00 UTC +0000".
  strftime(buf, sizeof buf, utc ? "%Y-%m-%d %H:%M:%S UTC +0000" : "%Y-%m-%d %H:%M:%S %Z %z", &tm);
  return buf;
}

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

}  // namespace

Image_identity identity_from_environment() {
  Image_identity id;
  std::string epoch = env("SOURCE_DATE_EPOCH");
  if (!epoch.empty()) {
    char* end;
    // strtoll sets errno on overflow but never clears it, so an older error would reject a good
    // number.
    errno = 0;
    long long v = strtoll(epoch.c_str(), &end, 10);
    if (*end || errno || v < 0)
      throw Tool_error("SOURCE_DATE_EPOCH '" + epoch + "' is not a number of seconds");
    id.date = format_time(time_t(v), true);
    return id;
  }
  id.date = format_time(time(nullptr), false);
  // The spare zero byte keeps the name terminated even if gethostname truncates it.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0)
    id.host = host;
  id.user = env("USER").empty() ? env("LOGNAME") : env("USER");
  if (struct passwd* pw = getpwuid(getuid())) {
    if (id.user.empty() && pw->pw_name)
      id.user = pw->pw_name;
    // Keeps the text before the first comma, "Builder,Room 5" giving "Builder"; without a comma,
    // find returns npos and substr keeps everything.
    if (pw->pw_gecos)
      id.name = std::string(pw->pw_gecos).substr(0, std::string(pw->pw_gecos).find(','));
  }
  return id;
}

Attrs image_attrs_for(const Image_identity& id, const Board& board) {
  return {
      {"uqi:PT", board.name},
      {"uqi:QEMUcmd", id.qemu_cmd},
      {"uqi:creation-date", id.date},
      {"uqi:creation-host", id.host},
      {"uqi:creation-name", id.name},
      {"uqi:creation-user", id.user},
      {"uqi:info-url", id.info_url},
      {"uqi:loadaddr", ""},
      {"uqi:modification-date", id.date},
      {"uqi:modification-host", id.host},
      {"uqi:modification-name", id.name},
      {"uqi:modification-user", id.user},
      {"uqi:rambase", hex(board.ram_base)},
      {"uqi:uefi", "y"},
  };
}

}  // namespace kickstage
