package main

// Generated pictures: the tiled test pictures, the small gopher PNG and the large archive.
// Everything is deterministic, so every start serves the same octets.

import (
	"archive/tar"
	"bytes"
	"compress/gzip"
	"fmt"
	"image"
	"image/color"
	"image/draw"
	"image/jpeg"
	"image/png"
	"math"
	"math/rand"
	"time"
)

// contentTime is the modification time of every generated file (Last-Modified, If-Modified-Since).
var contentTime = time.Date(2024, time.January, 1, 12, 0, 0, 0, time.UTC)

// Glyphs of a 3 x 5 pixel font: five rows of three bits, most significant bit on the left.
var glyphs = map[rune][5]uint8{
	'0': {7, 5, 5, 5, 7}, '1': {2, 6, 2, 2, 7}, '2': {7, 1, 7, 4, 7}, '3': {7, 1, 7, 1, 7},
	'4': {5, 5, 7, 1, 1}, '5': {7, 4, 7, 1, 7}, '6': {7, 4, 7, 5, 7}, '7': {7, 1, 1, 1, 1},
	'8': {7, 5, 7, 5, 7}, '9': {7, 5, 7, 1, 7}, ',': {0, 0, 0, 2, 4}, '-': {0, 0, 7, 0, 0},
}

// drawLabel writes text at (x, y) with glyph pixels of scale x scale on a light box.
func drawLabel(img *image.RGBA, x, y, scale int, text string) {
	w := (len(text)*4 + 1) * scale
	h := 7 * scale
	draw.Draw(img, image.Rect(x, y, x+w, y+h), image.NewUniform(color.RGBA{250, 250, 240, 255}), image.Point{}, draw.Src)
	ink := image.NewUniform(color.RGBA{20, 20, 20, 255})
	for i, r := range text {
		g := glyphs[r]
		for row := 0; row < 5; row++ {
			for col := 0; col < 3; col++ {
				if g[row]&(4>>col) == 0 {
					continue
				}
				px := x + (1+i*4+col)*scale
				py := y + (1+row)*scale
				draw.Draw(img, image.Rect(px, py, px+scale, py+scale), ink, image.Point{}, draw.Src)
			}
		}
	}
}

// paint fills img pixel by pixel from f.
func paint(img *image.RGBA, f func(x, y int) color.RGBA) {
	b := img.Bounds()
	for y := b.Min.Y; y < b.Max.Y; y++ {
		for x := b.Min.X; x < b.Max.X; x++ {
			img.SetRGBA(x, y, f(x, y))
		}
	}
}

func clamp8(v float64) uint8 { return uint8(math.Max(0, math.Min(255, v))) }

// scene: a diagonal gradient with concentric rings, a filled disc and a band, sized w x h.
func scene(w, h int, hueShift float64) func(x, y int) color.RGBA {
	cx, cy := float64(w)/2, float64(h)/2
	unit := math.Min(cx, cy)
	return func(x, y int) color.RGBA {
		fx, fy := float64(x)/float64(w), float64(y)/float64(h)
		c := color.RGBA{clamp8(255 * fx), clamp8(255 * fy), clamp8(255 * (1 - fx*hueShift)), 255}
		d := math.Hypot(float64(x)-cx, float64(y)-cy) / unit
		switch {
		case d < 0.22:
			c = color.RGBA{230, 60, 40, 255}
		case d < 0.95 && math.Mod(d, 0.18) < 0.05:
			c = color.RGBA{255, 255, 255, 255}
		case math.Abs(fx-fy) < 0.03:
			c = color.RGBA{30, 30, 90, 255}
		}
		return c
	}
}

// tileSet cuts img into cols x rows tiles of size px, row by row, each a JPEG.
func tileSet(img *image.RGBA, cols, rows, size int) [][]byte {
	tiles := make([][]byte, 0, cols*rows)
	for r := 0; r < rows; r++ {
		for c := 0; c < cols; c++ {
			sub := img.SubImage(image.Rect(c*size, r*size, (c+1)*size, (r+1)*size))
			var buf bytes.Buffer
			if err := jpeg.Encode(&buf, sub, &jpeg.Options{Quality: 85}); err != nil {
				panic(err)
			}
			tiles = append(tiles, buf.Bytes())
		}
	}
	return tiles
}

// performanceTiles: a 1000 x 1000 picture cut into 100 tiles of 100 x 100, each labelled 1..100.
func performanceTiles() [][]byte {
	img := image.NewRGBA(image.Rect(0, 0, 1000, 1000))
	paint(img, scene(1000, 1000, 1))
	for n := 1; n <= 100; n++ {
		drawLabel(img, ((n-1)%10)*100+4, ((n-1)/10)*100+4, 3, fmt.Sprint(n))
	}
	return tileSet(img, 10, 10, 100)
}

// gopherTiles: a 480 x 384 picture cut into 15 x 12 tiles of 32 x 32, each labelled "x,y".
func gopherTiles() [][]byte {
	img := image.NewRGBA(image.Rect(0, 0, 480, 384))
	paint(img, scene(480, 384, 0.3))
	for y := 0; y < 12; y++ {
		for x := 0; x < 15; x++ {
			drawLabel(img, x*32+1, y*32+1, 1, fmt.Sprintf("%d,%d", x, y))
		}
	}
	return tileSet(img, 15, 12, 32)
}

// gopherPNG: a 128 x 128 cartoon animal on a transparent background.
func gopherPNG() []byte {
	img := image.NewRGBA(image.Rect(0, 0, 128, 128))
	in := func(x, y int, cx, cy, rx, ry float64) bool {
		dx, dy := (float64(x)-cx)/rx, (float64(y)-cy)/ry
		return dx*dx+dy*dy <= 1
	}
	paint(img, func(x, y int) color.RGBA {
		switch {
		case in(x, y, 48, 46, 5, 5) || in(x, y, 80, 46, 5, 5):
			return color.RGBA{0, 0, 0, 255} // pupils
		case in(x, y, 46, 46, 13, 13) || in(x, y, 82, 46, 13, 13):
			return color.RGBA{255, 255, 255, 255} // eyes
		case in(x, y, 64, 70, 7, 5):
			return color.RGBA{90, 60, 40, 255} // nose
		case in(x, y, 64, 78, 12, 8):
			return color.RGBA{240, 220, 190, 255} // muzzle
		case in(x, y, 64, 72, 46, 54) || in(x, y, 26, 22, 9, 9) || in(x, y, 102, 22, 9, 9):
			return color.RGBA{110, 200, 225, 255} // head, body and ears
		}
		return color.RGBA{}
	})
	var buf bytes.Buffer
	if err := png.Encode(&buf, img); err != nil {
		panic(err)
	}
	return buf.Bytes()
}

// sourceArchive: a gzip-compressed tar of about 10 MB (a README and ten 1 MiB pseudo-random files).
func sourceArchive() []byte {
	var out bytes.Buffer
	zw, _ := gzip.NewWriterLevel(&out, gzip.BestSpeed)
	zw.ModTime = contentTime
	tw := tar.NewWriter(zw)
	add := func(name string, data []byte) {
		hdr := &tar.Header{Name: name, Mode: 0644, Size: int64(len(data)), ModTime: contentTime, Format: tar.FormatPAX}
		if err := tw.WriteHeader(hdr); err != nil {
			panic(err)
		}
		if _, err := tw.Write(data); err != nil {
			panic(err)
		}
	}
	add("go/README", []byte("Generated archive of the Halyard local test services: ten 1 MiB blocks of pseudo-random octets.\n"))
	rng := rand.New(rand.NewSource(20240101))
	block := make([]byte, 1<<20)
	for i := 0; i < 10; i++ {
		rng.Read(block)
		add(fmt.Sprintf("go/data/block-%02d.bin", i), block)
	}
	if err := tw.Close(); err != nil {
		panic(err)
	}
	if err := zw.Close(); err != nil {
		panic(err)
	}
	return out.Bytes()
}
