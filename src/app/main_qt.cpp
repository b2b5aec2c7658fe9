// Program entry of Talvik FTP Client.
#include <csignal>

#include <QApplication>
#include <QWidget>

#include "platform/event_loop.h"
#include "platform/loop_glue_qt.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName("talvclient");
  QApplication::setApplicationDisplayName("Talvik FTP Client");

  talvik::TEventLoop loop;
  talvik::TQtLoopGlue glue(loop);

  QWidget window;
  window.setWindowTitle("Talvik FTP Client");
  window.resize(640, 480);
  window.show();
  return app.exec();
}
