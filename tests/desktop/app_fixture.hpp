#pragma once
// An application built by `App::create` on a fake shell, in a home, data and configuration
// folder of its own, with the library's transfers, the picker, the browser and the
// notifications replaced by recorders. Each test runs in its own process, so the environment is
// the test's to change.
#include "base/async/sleep.hpp"
#include "blobs/src/ticket.hpp"
#include "desktop/src/gui/app.hpp"
#include "tests/desktop/fake_shell.hpp"
#include "tests/support/env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kivo::test {

// A ticket that parses: the Ed25519 base point as the sender and a fixed hash.
inline blobs::BlobTicket a_ticket() {
  std::array<uint8_t, 32> id{};
  id[0] = 0x58;
  for (size_t i = 1; i < id.size(); ++i) id[i] = 0x66;
  std::array<uint8_t, 32> hash{};
  hash.fill(0xab);
  return blobs::BlobTicket(net::EndpointAddr(*net::EndpointId::from_bytes(id)), *blobs::Hash::from_slice(hash),
                           blobs::BlobFormat::HashSeq);
}

class AppFixture : public ::testing::Test {
protected:
  using Instant = std::chrono::steady_clock::time_point;

  AppFixture() {
    std::filesystem::create_directories(home());
    env_.set("HOME", home().string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    // Account requests go nowhere unless a test starts a service: a closed local port.
    env_.set("KIVO_SERVICE", "http://127.0.0.1:9");
  }

  // Starts the application, signed in or not, with recorders in place of the outside world.
  std::unique_ptr<gui::App> start(bool signed_in = true) {
    const std::filesystem::path token = dir_ / "config" / "KivoTransfer" / "token";
    if (signed_in) {
      std::filesystem::create_directories(token.parent_path());
      std::ofstream(token) << "a-token\n";
    } else {
      std::filesystem::remove(token);
    }
    auto app = gui::App::create(shell_, nullptr);
    imgui_.build_fonts();
    // A signed-in start reads the account; that read fails against the closed port and is
    // applied here, so that tests see only the messages of what they do.
    if (signed_in) {
      std::optional<gui::Update> loaded = next_message(*app);
      EXPECT_TRUE(loaded && std::holds_alternative<gui::update::AccountLoaded>(*loaded));
      if (loaded) app->handle(std::move(*loaded), std::chrono::steady_clock::now());
      // Its post asked for a frame; that frame counts as drawn.
      (void)shell_.repaint->take_due(std::chrono::steady_clock::now());
    }
    app->pick = [this](bool folder) {
      picks.push_back(folder);
      return picked;
    };
    app->open_url = [this](const std::string& url) { opened.push_back(url); };
    app->notifier = [this](std::string summary, std::string body) { notes.emplace_back(summary, body); };
    // The window is in the background unless a test says otherwise, so notifications count.
    shell_.has_focus = false;
    app->notify_enabled = true;
    return app;
  }

  // The next message on the application's channel, waiting up to a minute for it.
  std::optional<gui::Update> next_message(gui::App& app) {
    auto wait = [](mpsc::Receiver<gui::Update>& rx) -> asio::awaitable<std::optional<gui::Update>> {
      asio::awaitable<std::optional<gui::Update>> receive = rx.recv();
      auto got = co_await timeout(std::chrono::seconds(60), std::move(receive));
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    };
    return app.runtime.block_on(wait(app.rx));
  }

  // Applies messages until the transfer's end has been applied; fails the test after a minute
  // without a message.
  void run_until_finished(gui::App& app) {
    while (app.busy) {
      std::optional<gui::Update> message = next_message(app);
      ASSERT_TRUE(message) << "the transfer did not end";
      app.handle(std::move(*message), std::chrono::steady_clock::now());
    }
  }

  std::filesystem::path home() const { return dir_ / "home"; }

  TempDir dir_;
  ScopedEnv env_;
  ImGuiFixture imgui_;
  FakeShell shell_;
  // What the recorders saw.
  std::vector<bool> picks;
  std::optional<std::vector<std::filesystem::path>> picked;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> notes;
};

}  // namespace kivo::test
