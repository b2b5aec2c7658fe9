// Real clients against the server: curl for the raw cases and headless Chromium
// fetching the installed start page and taking a screenshot.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "web/http_fixture.h"
#include "web/http_server.h"

namespace talvik {
namespace {

using test::HttpFixture;

// Reads the whole file as bytes; a file that cannot be read gives an empty string, which SetUp
// checks for.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The shipped web assets, found through the source directory given to the build.
const std::string kAssets = std::string(TALVIK_SOURCE_DIR) + "/assets/web";

class HttpInteropTest : public HttpFixture {
 protected:
  void SetUp() override {
    HttpFixture::SetUp();
    // Replaces the sandbox root set by the base SetUp, so these tests serve the real asset folder.
    // index_ is the body each fetch is compared with.
    server_.DocDir = kAssets;
    index_ = ReadFile(kAssets + "/index.html");
    ASSERT_FALSE(index_.empty());
  }

  // Runs curl with the arguments (the URL base is $U) while the loop serves.
  std::string Curl(const std::string& args, int* status = nullptr) {
    std::string out;
    int rc = -1;
    // -s hides the progress meter and -S still prints errors. Together with 2>&1, any curl error
    // ends up in the output that is compared.
    std::string cmd = "curl -s -S --max-time 30 " + args;
    // Replaces every "$U". The inserted text contains no "$U", so the loop ends.
    for (size_t p; (p = cmd.find("$U")) != std::string::npos;) {
      cmd.replace(p, 2, "http://127.0.0.1:" + std::to_string(port_));
    }
    // Serve is needed because curl talks to a server that only runs while this thread's loop runs.
    Serve([&] { rc = test::RunCommand(cmd + " 2>&1", &out); });
    if (status) *status = rc;
    return out;
  }

  static std::string Crlf(std::string s) {
    // p += 2 skips the inserted "\r\n", so the same "\n" is not found again: "a\nb" becomes
    // "a\r\nb".
    for (size_t p = 0; (p = s.find('\n', p)) != std::string::npos; p += 2) s.replace(p, 1, "\r\n");
    return s;
  }

  std::string index_;
};

TEST_F(HttpInteropTest, CurlFetchesFilesHeadsAnd404s) {
  ASSERT_EQ(test::RunCommand("curl --version >/dev/null 2>&1"), 0) << "curl is missing";
  StartServer();
  int rc = -1;
  // Body alone, HTTP/1.0 and 1.1; curl checks the length against Content-Length.
  EXPECT_EQ(Curl("--http1.0 $U/index.html", &rc), index_);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Curl("$U/", &rc), index_);
  EXPECT_EQ(rc, 0);
  // Two requests in one run: curl would reuse the connection, finds it closed
  // after the first answer and connects again.
  EXPECT_EQ(Curl("-H 'Connection: Keep-Alive' $U/index.html $U/index.html", &rc), index_ + index_);
  EXPECT_EQ(rc, 0);

  // -I sends HEAD. The head must begin with exactly these lines in this order, up to the
  // Last-Modified date.
  const std::string head = Curl("-I --http1.0 $U/index.html");
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(index_.size()) + "\r\nLast-Modified: ",
                       0),
            0u)
      << head;
  EXPECT_EQ(head.substr(head.size() - 8), " GMT\r\n\r\n");

  // -i puts the head before the body. curl uses HTTP/1.1 here, and the status line carries that
  // version.
  const std::string missing = Curl("-i $U/fehlt.htm");
  EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing;
  EXPECT_NE(missing.find("The requested URL /fehlt.htm was not found on this server."), std::string::npos);

  // --path-as-is stops curl from removing the dot segments itself, so they reach the server. The
  // single quotes keep the shell from touching the path.
  for (const char* path :
       {"/../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/..%2f..%2f..%2fetc/passwd"}) {
    SCOPED_TRACE(path);
    const std::string out = Curl(std::string("-i --path-as-is '$U") + path + "'");
    EXPECT_EQ(out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << out;
    // "root:" would begin a line of /etc/passwd.
    EXPECT_EQ(out.find("root:"), std::string::npos);
  }
}

TEST_F(HttpInteropTest, CurlPostsFormsWithinAndBeyondTheBodyLimit) {
  std::string got;
  server_.OnPostDocument = [](THttpServer*, THttpConnection*, THttpGetFlag& f) { f = hgAcceptData; };
  server_.OnPostedData = [&](THttpServer*, THttpConnection* c, uint16_t) {
    char buf[4096];
    int n = c->Receive(buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    // Each call adds what is available and waits for more until the full Content-Length has
    // arrived. Only then is the answer built, echoing the body.
    if (static_cast<int32_t>(got.size()) < c->RequestContentLength) return;
    c->PostedDataReceived();
    auto s = std::make_unique<THttpMemoryStream>();
    s->Write(c->Version + " 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(got.size()) + "\r\n\r\n" + got);
    // Rewinds so the send starts at the first byte that was written.
    s->Rewind();
    c->DocStream = std::move(s);
    c->SendStream();
  };
  StartServer();
  // 16 bytes of fields plus 20,000, so 20,016 bytes, which must come back unchanged.
  const std::string form = "user=admin&text=" + std::string(20000, 'z');
  sandbox_.Write("form.txt", form);
  const std::string echoed = Curl("--data-binary @" + sandbox_.File("form.txt") + " $U/form");
  EXPECT_TRUE(echoed == form) << echoed.substr(0, 3000);

  // 70,000 bytes must be refused with 413. -o drops the body and -w prints only the status code.
  sandbox_.Write("big.txt", std::string(70000, 'q'));
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' --data-binary @" + sandbox_.File("big.txt") + " $U/form"),
            "413");
}

TEST_F(HttpInteropTest, HeadlessChromiumRendersTheStartPage) {
  const char* browser = "/usr/bin/chromium";
  struct stat st {};
  ASSERT_EQ(::stat(browser, &st), 0) << "chromium is missing (Debian package chromium)";
  StartServer();
  const std::string shot = sandbox_.File("shot.png");
  {
    // The block lets the TChildProcess be destroyed before the screenshot is checked. The loop
    // serves the browser's requests while it runs.
    test::TChildProcess chromium(
        {browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
         "--user-data-dir=" + sandbox_.File("profile"), "--window-size=800,600", "--screenshot=" + shot,
         "http://127.0.0.1:" + std::to_string(port_) + "/"},
        sandbox_.File("chromium.log"));
    ASSERT_TRUE(test::WaitFor(
        loop_, [&] { return !chromium.Running(); }, 90000))
        << ReadFile(sandbox_.File("chromium.log"));
  }
  ASSERT_EQ(::stat(shot.c_str(), &st), 0) << ReadFile(sandbox_.File("chromium.log"));
  EXPECT_GT(st.st_size, 1000);
  std::string colours;
  // The script prints a count of colours, which stoi reads.
  ASSERT_EQ(test::RunCommand(
                "/usr/bin/python3 " + std::string(TALVIK_SOURCE_DIR) + "/tests/web/png_colours.py " + shot,
                &colours),
            0);
  // A blank page has one colour; ours has a banner, a box and text.
  EXPECT_GE(std::stoi(colours), 4) << colours;
}

}  // namespace
}  // namespace talvik
