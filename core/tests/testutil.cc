#include "testutil.h"

#include <dirent.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <array>
#include <atomic>
#include <future>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>

namespace dovranel::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dovranel-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

HangGuard::HangGuard(std::chrono::seconds limit, std::string what, std::function<void()> cleanup)
    : thread_([this, limit, what = std::move(what), cleanup = std::move(cleanup)] {
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, limit, [this] { return done_; })) {
          const ::testing::TestInfo* test =
              ::testing::UnitTest::GetInstance()->current_test_info();
          std::fprintf(stderr, "test %s.%s still running after %lld s%s%s\n",
                       test ? test->test_suite_name() : "?", test ? test->name() : "?",
                       static_cast<long long>(limit.count()), what.empty() ? "" : ": ",
                       what.c_str());
          std::fflush(stdout);
          if (cleanup) cleanup();
          std::abort();
        }
      }) {}

HangGuard::~HangGuard() {
  {
    std::lock_guard g(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::vector<unsigned char> hex_bytes(std::string_view hex) {
  std::vector<unsigned char> out;
  int pending = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<unsigned char>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> b(n);
  for (auto& x : b) x = static_cast<unsigned char>(gen());
  return b;
}

std::string to_hex(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string run_command(const std::string& command) {
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "popen failed: " << command;
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command;
  return out;
}

size_t open_descriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// ---- TcpForwarder ------------------------------------------------------------------------------

namespace {
using Tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Both directions of one forwarded connection.
struct ForwardedLink {
  Tcp::socket a, b;
  std::array<char, 65536> ab{}, ba{};
  explicit ForwardedLink(boost::asio::io_context& io) : a(io), b(io) {}
  void close() {
    error_code ignored;
    a.close(ignored);
    b.close(ignored);
  }
};

// Copies `from` to `to` until either end fails, then closes both.
void pump(std::shared_ptr<ForwardedLink> l, Tcp::socket& from, Tcp::socket& to,
          std::array<char, 65536>& buf) {
  from.async_read_some(boost::asio::buffer(buf), [l, &from, &to, &buf](error_code ec, size_t n) {
    if (ec) return l->close();
    boost::asio::async_write(to, boost::asio::buffer(buf.data(), n),
                             [l, &from, &to, &buf](error_code ec2, size_t) {
                               if (ec2) return l->close();
                               pump(l, from, to, buf);
                             });
  });
}
}  // namespace

struct TcpForwarder::State {
  explicit State(uint16_t target)
      : target(boost::asio::ip::make_address_v4("127.0.0.1"), target),
        acceptor(io, Tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)),
        guard(io.get_executor()) {}
  Tcp::endpoint target;
  boost::asio::io_context io;
  Tcp::acceptor acceptor;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  // On the io thread.
  std::vector<std::weak_ptr<ForwardedLink>> links;
  bool cut = false;
  std::atomic<size_t> accepted{0};

  void close_all() {
    for (const auto& weak : links)
      if (auto l = weak.lock()) l->close();
    links.clear();
  }
  void accept() {
    acceptor.async_accept([this](error_code ec, Tcp::socket s) {
      if (ec == boost::asio::error::operation_aborted) return;
      if (!ec) {
        ++accepted;
        if (!cut) {
          auto l = std::make_shared<ForwardedLink>(io);
          l->a = std::move(s);
          links.push_back(l);
          l->b.async_connect(target, [l](error_code ec2) {
            if (ec2) return l->close();
            pump(l, l->a, l->b, l->ab);
            pump(l, l->b, l->a, l->ba);
          });
        }
      }
      accept();
    });
  }
  // Runs `f` on the io thread and waits for it.
  void on_io(std::function<void()> f) {
    std::promise<void> done;
    boost::asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

TcpForwarder::TcpForwarder(uint16_t target) : s_(std::make_shared<State>(target)) {
  port_ = s_->acceptor.local_endpoint().port();
  s_->accept();
  thread_ = std::thread([s = s_] { s->io.run(); });
}

TcpForwarder::~TcpForwarder() {
  s_->on_io([s = s_.get()] {
    error_code ec;
    s->acceptor.close(ec);
    s->close_all();
  });
  s_->guard.reset();
  s_->io.stop();
  thread_.join();
}

void TcpForwarder::cut() {
  s_->on_io([s = s_.get()] {
    s->cut = true;
    s->close_all();
  });
}

void TcpForwarder::restore() {
  s_->on_io([s = s_.get()] { s->cut = false; });
}

size_t TcpForwarder::accepted() const { return s_->accepted.load(); }

}  // namespace dovranel::testutil
