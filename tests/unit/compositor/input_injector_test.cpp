// InputInjector::connect against peers that are not working compositors: no socket, a peer
// that never answers (the wait is bounded), a peer that hangs up.
#include "compositor/wayland/input_injector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace zephrane::compositor {
namespace {

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "zephrane-input-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A listening Unix socket at dir/name; the test decides what happens to connections.
int listen_at(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

// The listening sockets below are this test's own.
CompositorPeer this_process() { return {static_cast<uint32_t>(::getpid()), ::getuid()}; }

TEST(InputInjectorConnect, MissingSocket) {
    ScratchDir dir;
    auto injector = InputInjector::connect("wayland-9", dir.path().string(), this_process());
    ASSERT_FALSE(injector.has_value());
    EXPECT_EQ(injector.error().kind(), InputError::Kind::Connect);
    EXPECT_EQ(injector.error().to_string(),
              "wayland connect: " + (dir.path() / "wayland-9").string() + ": No such file or directory");
}

// A peer that accepts and never answers holds connect for a bounded time only.
TEST(InputInjectorConnect, SilentPeerTimesOut) {
    ScratchDir dir;
    const int listener = listen_at(dir.path() / "wayland-1");
    auto injector = InputInjector::connect("wayland-1", dir.path().string(), this_process());
    ASSERT_FALSE(injector.has_value());
    EXPECT_EQ(injector.error().to_string(), "wayland connect: roundtrip: timed out after 5000 ms");
    ::close(listener);
}

TEST(InputInjectorConnect, PeerThatHangsUp) {
    ScratchDir dir;
    const int listener = listen_at(dir.path() / "wayland-2");
    std::thread peer([listener] {
        const int connection = ::accept(listener, nullptr, nullptr);
        ::close(connection);
    });
    auto injector = InputInjector::connect("wayland-2", dir.path().string(), this_process());
    peer.join();
    ASSERT_FALSE(injector.has_value());
    EXPECT_EQ(injector.error().kind(), InputError::Kind::Connect);
    EXPECT_TRUE(injector.error().to_string().starts_with("wayland connect: roundtrip: ")) << injector.error().to_string();
    ::close(listener);
}

TEST(InputError, DisplayTexts) {
    EXPECT_EQ(InputError::connect("x").to_string(), "wayland connect: x");
    EXPECT_EQ(InputError::missing_global("wl_seat").to_string(), "missing global: wl_seat");
    EXPECT_EQ(InputError::inject("flush: y").to_string(), "failed to inject: flush: y");
}

}  // namespace
}  // namespace zephrane::compositor
