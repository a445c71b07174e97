#!/usr/bin/env bash
# Renders packaging/kelbri.svg into the PNG icons under packaging/icons/, which the window embeds
# (so that it needs no image plugin) and the package installs beside the SVG. Run it after
# changing the SVG; it needs qt6-base-dev and the SVG image plugin (libqt6svg6).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/render.cpp" <<'CPP'
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>
int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    for (int i = 3; i < argc; ++i) {
        const int size = QString(argv[i]).toInt();
        QImageReader reader(QString::fromLocal8Bit(argv[1]));
        reader.setScaledSize(QSize(size, size));
        const QImage image = reader.read();
        const QString out = QString("%1/kelbri-%2.png").arg(argv[2]).arg(size);
        if (image.isNull() || !image.save(out, "PNG")) {
            std::fprintf(stderr, "cannot render %d: %s\n", size, qPrintable(reader.errorString()));
            return 1;
        }
    }
    return 0;
}
CPP
# shellcheck disable=SC2046
g++ -std=c++17 -fPIC "$work/render.cpp" -o "$work/render" $(pkg-config --cflags --libs Qt6Gui)
QT_QPA_PLATFORM=offscreen "$work/render" "$root/packaging/kelbri.svg" "$root/packaging/icons" \
    16 24 32 48 64 128 256
