/*
 * Keeps the picture in an off-screen RGB32 image. Tiles are drawn into that image, only the tile's
 * own rectangle is marked for repaint, and paintEvent copies just the dirty rectangle onto the
 * widget.
 */
#include "app/tiles/TilePicture.h"

#include <QPaintEvent>
#include <QPainter>

TTilePicture::TTilePicture(QWidget* Parent)
    : QWidget(Parent), FImage(TilePictureSize, TilePictureSize, QImage::Format_RGB32) {
  setFixedSize(FImage.size());
  FImage.fill(Qt::white);
}

void TTilePicture::Clear() {
  FImage.fill(Qt::white);
  update();
}

void TTilePicture::DrawTile(const TTileCell& Cell, const QImage& Tile) {
  {
    QPainter painter(&FImage);
    painter.drawImage(Cell.X, Cell.Y, Tile);
  }
  update(QRect(Cell.X, Cell.Y, Tile.width(), Tile.height()));
}

void TTilePicture::paintEvent(QPaintEvent* Event) {
  QPainter painter(this);
  painter.drawImage(Event->rect(), FImage, Event->rect());
}
