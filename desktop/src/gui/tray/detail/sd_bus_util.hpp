#pragma once
// Small helpers for code on an sd-bus connection.
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace kivo::gui::tray::detail {

inline constexpr const char* INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";

inline std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

// Frees a string array that sd-bus allocated.
struct Strv {
  char** v = nullptr;
  Strv() = default;
  Strv(const Strv&) = delete;
  Strv& operator=(const Strv&) = delete;
  ~Strv() {
    if (!v) return;
    for (char** p = v; *p; ++p) free(*p);
    free(v);
  }
  // Whether a property of this name was asked for; no names ask for every property.
  bool wanted(const char* name) const {
    if (!v || !*v) return true;
    for (char** p = v; *p; ++p) {
      if (std::strcmp(*p, name) == 0) return true;
    }
    return false;
  }
};

// Owns one reference to a message.
struct MessageRef {
  sd_bus_message* m = nullptr;
  MessageRef() = default;
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
  ~MessageRef() { sd_bus_message_unref(m); }
};

// Runs a handler of the program's from inside an sd-bus callback, where no exception may pass.
template <class F>
void deliver(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace kivo::gui::tray::detail
