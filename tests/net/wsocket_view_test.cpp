// The socket embedded in Qt's event loop: a handler that waits synchronously
// (WaitUntilReady) while other sockets' events and Qt's own timers keep coming.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <string>

#include "net/wsocket.h"
#include "net/wsocket_server.h"
#include "platform/loop_glue_qt.h"
#include "support/qt_app.h"
#include "support/test_util.h"

namespace talvik {
namespace {

using test::App;

// Runs Qt's loop until pred() holds or 10 s passed.
bool QtWaitFor(const std::function<bool()>& pred) {
  const int64_t deadline = TEventLoop::TickMs() + 10000;
  while (!pred() && TEventLoop::TickMs() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return pred();
}

TEST(WSocketInQt, AHandlerWaitingSynchronouslyLetsSocketsAndQtRun) {
  App();
  TEventLoop loop;
  TQtLoopGlue glue(loop);
  TWSocketServer server(loop);
  server.Name = "Srv";
  server.Banner = "";
  const int port = test::FreeTcpPort();
  server.SetAddr("127.0.0.1");
  server.SetPort(std::to_string(port));
  // Every accepted client echoes what it gets.
  server.OnClientConnect = [](TCustomWSocketServer*, TWSocketClient* c, uint16_t) {
    c->OnDataAvailable = [](TCustomWSocket* s, uint16_t) {
      std::string got = s->ReceiveStr();
      if (!got.empty()) s->SendStr(got);
    };
  };
  server.Listen();

  TWSocket outer(loop), inner(loop);
  std::string inner_got;
  bool inner_done = false;
  inner.SetLineMode(true);
  inner.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
    inner_got += s->ReceiveStr();
    if (inner_got == "ping\r\n") inner_done = true;
  };
  int qt_ticks_during_wait = 0;
  bool waiting = false;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { qt_ticks_during_wait += waiting; });
  ticker.start(5);

  int wait_result = -1;
  outer.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
    if (s->ReceiveStr().empty()) return;
    // Nested: this handler runs from Qt's notifier and waits for the other socket.
    inner.SendStr("ping\r\n");
    waiting = true;
    wait_result = outer.WaitUntilReady(inner_done);
    waiting = false;
  };
  for (TWSocket* s : {&outer, &inner}) {
    s->SetAddr("127.0.0.1");
    s->SetPort(std::to_string(port));
    s->Connect();
  }
  ASSERT_TRUE(QtWaitFor([&] { return outer.State() == wsConnected && inner.State() == wsConnected; }));
  outer.SendStr("start");
  ASSERT_TRUE(QtWaitFor([&] { return wait_result != -1; }));
  EXPECT_EQ(wait_result, 0);
  EXPECT_EQ(inner_got, "ping\r\n");
  // Qt's timer was served while the handler waited, unless the answer came
  // before the first tick; in any case the loop is still alive afterwards.
  const int before = qt_ticks_during_wait;
  bool never = false;
  outer.Timeout = 60;
  waiting = true;
  EXPECT_EQ(outer.WaitUntilReady(never), WSA_WAIT_TIMEOUT_CODE);
  waiting = false;
  EXPECT_GT(qt_ticks_during_wait, before);
  EXPECT_EQ(server.ClientCount(), 2);
}

}  // namespace
}  // namespace talvik
