// The yardstick for the client's start-up: a Qt Widgets program that does
// nothing but show one empty window of the login page's size.

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    // The same attributes as the client, so that both pay for the same
    // screen setup.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);

    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    window.resize(800, 584);
    window.show();
    return QApplication::exec();
}
