#include "velm/shared-types/thread_name.h"

#include <pthread.h>

#include <string>

namespace velm {
namespace {

thread_local std::string t_name;
thread_local bool t_named = false;

}  // namespace

std::string_view os_thread_name(std::string_view name) {
  if (name.size() <= kOsThreadNameMax) return name;
  std::size_t end = kOsThreadNameMax;
  // Step back over UTF-8 continuation bytes (10xxxxxx) so that the cut
  // falls before the first byte of a character.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  t_named = true;
  std::string os_name(os_thread_name(name));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string_view current_thread_name() {
  if (!t_named) {
    char buf[kOsThreadNameMax + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) t_name = buf;
    t_named = true;
  }
  return t_name;
}

}  // namespace velm
