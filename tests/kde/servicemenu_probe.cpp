// servicemenu_probe URL MIMETYPE: prints the service menu actions that KIO puts
// into the right-click menu of one file, as Dolphin gets them from
// KFileItemActions: one line per action, an action of a submenu as
// "SUBMENU > ACTION". Built against the KIO of a Debian root by
// tests/check_install.py, so that the tool's service menu is read by the KIO
// each Debian has.
#include <KFileItem>
#include <KFileItemActions>
#include <KFileItemListProperties>
#include <kio_version.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QUrl>

#include <cstdio>

namespace {

void print_actions(const QMenu& menu, const QString& prefix) {
  for (QAction* action : menu.actions()) {
    if (action->isSeparator()) continue;
    const QString text = action->text().remove(QLatin1Char('&'));
    if (action->menu() != nullptr) {
      print_actions(*action->menu(), prefix + text + QStringLiteral(" > "));
    } else {
      std::printf("%s\n", (prefix + text).toUtf8().constData());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: servicemenu_probe URL MIMETYPE\n");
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
  print_actions(menu, QString());
  return 0;
}
