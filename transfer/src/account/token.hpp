#pragma once
// The sign-in token on disk: "KivoTransfer/token" in the user's configuration folder, the only
// state the two programs share. No lock: the last writer wins. A token is written to a
// temporary file beside it and renamed into place, so a reader never sees half a token, and
// the file is always its owner's alone (0600, in a folder created 0700).
#include "base/error_chain.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace kivo::transfer::account {

// XDG_CONFIG_HOME/KivoTransfer/token, or ~/.config/KivoTransfer/token; none when neither the
// variable nor a home folder is known.
std::optional<std::filesystem::path> token_file();

// The saved token, trimmed; none when there is no file, it cannot be read or it is blank.
std::optional<std::string> token();

// With a token, saves it; with none, deletes the token file (a missing file is no error).
// Fails with "no settings folder to keep the sign-in in", "cannot write <path>" around the
// system error, the system error itself, or "cannot sign out" around the deletion's error.
Outcome<void> save(const std::optional<std::string>& token);

}  // namespace kivo::transfer::account
