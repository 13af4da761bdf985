#pragma once
// A 500 x 500 picture that tiles are drawn into as they arrive.
#include <QImage>
#include <QWidget>

#include "app/tiles/TileGrid.h"

class TTilePicture : public QWidget {
  Q_OBJECT
 public:
  explicit TTilePicture(QWidget* Parent = nullptr);

  // Back to an empty (white) picture.
  void Clear();
  // Draws Tile with its top-left corner at Cell; the part outside the picture is cut off.
  void DrawTile(const TTileCell& Cell, const QImage& Tile);
  const QImage& Image() const { return FImage; }

  QSize sizeHint() const override { return FImage.size(); }

 protected:
  void paintEvent(QPaintEvent* Event) override;

 private:
  QImage FImage;
};
