// servicemenu_probe URL MIMETYPE [ACTION DONE]: prints the service menu
// actions that KIO puts into the right-click menu of one file, as Dolphin gets
// them from KFileItemActions: one line per action, an action of a submenu as
// "SUBMENU > ACTION". Given ACTION, it then triggers that action as a click
// does, so that KIO runs its command, and waits until the file DONE exists
// (the command's sign that it ran), at most 60 seconds. Built against the KIO of
// a Debian root by tests/check_install.py, so that the tool's service menu is
// read and run by the KIO each Debian has.
#include <KFileItem>
#include <KFileItemActions>
#include <KFileItemListProperties>
#include <kio_version.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QThread>
#include <QUrl>

#include <cstdio>

namespace {

// Prints the actions of menu; returns the one shown as wanted, if any.
QAction* print_actions(const QMenu& menu, const QString& prefix, const QString& wanted) {
  QAction* found = nullptr;
  for (QAction* action : menu.actions()) {
    if (action->isSeparator()) continue;
    const QString text = action->text().remove(QLatin1Char('&'));
    if (action->menu() != nullptr) {
      QAction* inner = print_actions(*action->menu(), prefix + text + QStringLiteral(" > "), wanted);
      if (inner != nullptr) found = inner;
    } else {
      std::printf("%s\n", (prefix + text).toUtf8().constData());
      if (prefix + text == wanted) found = action;
    }
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: servicemenu_probe URL MIMETYPE [ACTION DONE]\n");
    return 2;
  }
  const KFileItem item(QUrl(QString::fromUtf8(argv[1])), QString::fromUtf8(argv[2]),
                       KFileItem::Unknown);
  KFileItemActions actions;
  actions.setItemListProperties(KFileItemListProperties(KFileItemList{item}));
  QMenu menu;
#if KIO_VERSION >= QT_VERSION_CHECK(5, 79, 0)
  actions.addActionsTo(&menu, KFileItemActions::MenuActionSource::Services);
#else
  actions.addServiceActionsTo(&menu);
#endif
  const QString wanted = argc == 5 ? QString::fromUtf8(argv[3]) : QString();
  QAction* action = print_actions(menu, QString(), wanted);
  std::fflush(stdout);
  if (argc == 3) return 0;
  if (action == nullptr) return 3;
  action->trigger();
  QElapsedTimer waited;
  waited.start();
  while (!QFile::exists(QString::fromUtf8(argv[4]))) {
    if (waited.elapsed() > 60000) return 4;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    QThread::msleep(10);
  }
  return 0;
}
