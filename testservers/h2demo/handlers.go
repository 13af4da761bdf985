package main

import (
	"bytes"
	"fmt"
	"hash/crc32"
	"html"
	"io"
	"net/http"
	"runtime/pprof"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"
	"unicode/utf8"
)

// content holds the generated files; the archive is made on first use.
type content struct {
	gopher      []byte
	perfTiles   [][]byte // h_01.jpg .. h_100.jpg
	gopherTiles [][]byte // row by row, 15 per row
	archiveOnce sync.Once
	archive     []byte
}

func newContent() *content {
	return &content{gopher: gopherPNG(), perfTiles: performanceTiles(), gopherTiles: gopherTiles()}
}

// pushed are the resources of the server-push page, pushed with it over HTTP/2.
var pushed = []struct{ path, ctype, body string }{
	{"/serverpush/static/style.css", "text/css; charset=utf-8", "body { font-family: sans-serif; background: #f4f8fb; }\nimg { width: 64px; }\n"},
	{"/serverpush/static/script.js", "text/javascript; charset=utf-8", "document.getElementById('status').textContent = 'script loaded';\n"},
	{"/serverpush/static/gopher.png", "image/png", ""}, // the gopher picture
}

func newMux(c *content) *http.ServeMux {
	mux := http.NewServeMux()
	mux.HandleFunc("/", index)
	mux.HandleFunc("/reqinfo", reqInfo)
	mux.HandleFunc("/clockstream", clockStream)
	mux.HandleFunc("/serverpush", c.serverPush)
	mux.HandleFunc("/serverpush/static/", c.pushedResource)
	mux.HandleFunc("/file/gopher.png", c.file("gopher.png", func() []byte { return c.gopher }))
	mux.HandleFunc("/file/go.src.tar.gz", c.file("go.src.tar.gz", c.sourceArchive))
	mux.HandleFunc("/redirect", func(w http.ResponseWriter, r *http.Request) { http.Redirect(w, r, "/", http.StatusFound) })
	mux.HandleFunc("/goroutines", goroutines)
	mux.HandleFunc("/crc32", crc32Handler)
	mux.HandleFunc("/ECHO", echo)
	mux.HandleFunc("/gophertiles", c.gopherTile)
	mux.HandleFunc("/demo/img/http_test/", c.perfTile)
	// The same tiles 20 ms late each, so a client's run of them lasts long enough to be
	// interrupted on purpose.
	mux.Handle("/slow/demo/img/http_test/", http.StripPrefix("/slow", http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		select {
		case <-time.After(20 * time.Millisecond):
			c.perfTile(w, r)
		case <-r.Context().Done():
		}
	})))
	return mux
}

func (c *content) sourceArchive() []byte {
	c.archiveOnce.Do(func() { c.archive = sourceArchive() })
	return c.archive
}

const indexPage = `<!DOCTYPE html>
<html><head><title>Halyard HTTP/2 test server</title></head><body>
<h1>Halyard HTTP/2 test server</h1>
<p>You are using %s.</p>
<ul>
<li>GET <a href="/reqinfo">/reqinfo</a> to dump the request + headers received</li>
<li>GET <a href="/clockstream">/clockstream</a> streams the current time every second</li>
<li>GET <a href="/serverpush">/serverpush</a> to see a page with server push</li>
<li>GET <a href="/file/gopher.png">/file/gopher.png</a> for a small file (does If-Modified-Since, Content-Range, etc)</li>
<li>GET <a href="/file/go.src.tar.gz">/file/go.src.tar.gz</a> for a larger file (~10 MB)</li>
<li>GET <a href="/redirect">/redirect</a> to redirect back to / (this page)</li>
<li>GET <a href="/goroutines">/goroutines</a> to see all active goroutines in this server</li>
<li>PUT something to /crc32 to get a count of number of bytes and its CRC-32</li>
<li>PUT something to /ECHO and it will be streamed back to you capitalized</li>
<li>GET <a href="/gophertiles">/gophertiles</a> for a grid of 180 tiles (?x=&amp;y=&amp;latency= for one)</li>
<li>GET <a href="/demo/img/http_test/h_01.jpg">/demo/img/http_test/h_01.jpg</a> .. h_100.jpg: 100 tiles of one picture (under /slow/demo/img/http_test/ 20 ms late each)</li>
</ul>
</body></html>
`

func index(w http.ResponseWriter, r *http.Request) {
	if r.URL.Path != "/" {
		http.NotFound(w, r)
		return
	}
	w.Header().Set("Content-Type", "text/html; charset=utf-8")
	fmt.Fprintf(w, indexPage, html.EscapeString(r.Proto))
}

// reqInfo answers with the request line, the connection facts and every header, as plain text.
func reqInfo(w http.ResponseWriter, r *http.Request) {
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	var b strings.Builder
	fmt.Fprintf(&b, "Method: %s\n", r.Method)
	fmt.Fprintf(&b, "Protocol: %s\n", r.Proto)
	fmt.Fprintf(&b, "Host: %s\n", r.Host)
	fmt.Fprintf(&b, "RemoteAddr: %s\n", r.RemoteAddr)
	fmt.Fprintf(&b, "RequestURI: %q\n", r.RequestURI)
	fmt.Fprintf(&b, "URL: %#v\n", r.URL)
	fmt.Fprintf(&b, "Body.ContentLength: %d (-1 means unknown)\n", r.ContentLength)
	fmt.Fprintf(&b, "Close: %v (relevant for HTTP/1 only)\n", r.Close)
	if r.TLS != nil {
		fmt.Fprintf(&b, "TLS: %s, ALPN %q, SNI %q\n", tlsVersion(r.TLS.Version), r.TLS.NegotiatedProtocol, r.TLS.ServerName)
	}
	b.WriteString("\nHeaders:\n")
	names := make([]string, 0, len(r.Header))
	for name := range r.Header {
		names = append(names, name)
	}
	sort.Strings(names)
	for _, name := range names {
		for _, value := range r.Header[name] {
			fmt.Fprintf(&b, "%s: %s\n", name, value)
		}
	}
	io.WriteString(w, b.String())
}

func tlsVersion(v uint16) string {
	names := map[uint16]string{0x0301: "TLS 1.0", 0x0302: "TLS 1.1", 0x0303: "TLS 1.2", 0x0304: "TLS 1.3"}
	if n, ok := names[v]; ok {
		return n
	}
	return fmt.Sprintf("TLS 0x%04x", v)
}

// clockStream sends the time once a second, each line flushed on its own, until the client leaves.
func clockStream(w http.ResponseWriter, r *http.Request) {
	flusher, ok := w.(http.Flusher)
	if !ok {
		http.Error(w, "streaming unsupported", http.StatusInternalServerError)
		return
	}
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.Header().Set("X-Content-Type-Options", "nosniff")
	ticker := time.NewTicker(time.Second)
	defer ticker.Stop()
	for {
		fmt.Fprintf(w, "%s\n", time.Now().Format("2006-01-02 15:04:05.000000 -0700 MST"))
		flusher.Flush()
		select {
		case <-r.Context().Done():
			return
		case <-ticker.C:
		}
	}
}

const pushPage = `<!DOCTYPE html>
<html><head><title>Server push</title><link rel="stylesheet" href="/serverpush/static/style.css"></head>
<body><h1>Server push</h1>
<p id="status">%s</p>
<img src="/serverpush/static/gopher.png" alt="gopher">
<script src="/serverpush/static/script.js"></script>
</body></html>
`

// serverPush pushes the page's resources before answering with the page itself (HTTP/2 only).
func (c *content) serverPush(w http.ResponseWriter, r *http.Request) {
	note := "This page was served without push (HTTP/1 or push disabled by the client)."
	if pusher, ok := w.(http.Pusher); ok {
		count := 0
		for _, res := range pushed {
			if pusher.Push(res.path, nil) == nil {
				count++
			}
		}
		if count > 0 {
			note = fmt.Sprintf("%d resources of this page were pushed.", count)
		}
	}
	w.Header().Set("Content-Type", "text/html; charset=utf-8")
	fmt.Fprintf(w, pushPage, note)
}

func (c *content) pushedResource(w http.ResponseWriter, r *http.Request) {
	for _, res := range pushed {
		if res.path == r.URL.Path {
			body := []byte(res.body)
			if res.ctype == "image/png" {
				body = c.gopher
			}
			w.Header().Set("Content-Type", res.ctype)
			w.Header().Set("Cache-Control", "public, max-age=3600")
			http.ServeContent(w, r, "", contentTime, bytes.NewReader(body))
			return
		}
	}
	http.NotFound(w, r)
}

// file serves generated octets with conditional and range requests.
func (c *content) file(name string, data func() []byte) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		http.ServeContent(w, r, name, contentTime, bytes.NewReader(data()))
	}
}

func goroutines(w http.ResponseWriter, r *http.Request) {
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	pprof.Lookup("goroutine").WriteTo(w, 2)
}

func crc32Handler(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPut {
		http.Error(w, "PUT required.", http.StatusBadRequest)
		return
	}
	h := crc32.NewIEEE()
	n, err := io.Copy(h, r.Body)
	if err != nil {
		http.Error(w, "reading the body: "+err.Error(), http.StatusBadRequest)
		return
	}
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	fmt.Fprintf(w, "bytes=%d, CRC32=%x\n", n, h.Sum(nil))
}

// echo streams the request body back upper-cased. Over HTTP/1 the body is read whole first,
// since writing the answer there ends reading the request.
func echo(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPut {
		http.Error(w, "PUT required.", http.StatusBadRequest)
		return
	}
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	if r.ProtoMajor < 2 {
		body, err := io.ReadAll(io.LimitReader(r.Body, 64<<20))
		if err != nil {
			http.Error(w, "reading the body: "+err.Error(), http.StatusBadRequest)
			return
		}
		w.Write(bytes.ToUpper(body))
		return
	}
	flusher := w.(http.Flusher)
	flusher.Flush() // the answer's headers go out before the first body octet arrives
	buf := make([]byte, 32<<10)
	var pending []byte // the start of a character split between two reads
	for {
		n, err := r.Body.Read(buf)
		pending = append(pending, buf[:n]...)
		cut := completeRunes(pending)
		if cut > 0 {
			w.Write(bytes.ToUpper(pending[:cut]))
			flusher.Flush()
			pending = append(pending[:0], pending[cut:]...)
		}
		if err != nil {
			if len(pending) > 0 {
				w.Write(pending)
			}
			return
		}
	}
}

// completeRunes is the length of the longest prefix of p that does not end inside a UTF-8 sequence.
func completeRunes(p []byte) int {
	for back := 0; back < utf8.UTFMax && back < len(p); back++ {
		i := len(p) - 1 - back
		if utf8.RuneStart(p[i]) {
			if utf8.FullRune(p[i:]) {
				return len(p)
			}
			return i
		}
	}
	return len(p)
}

const tilesPage = `<!DOCTYPE html>
<html><head><title>Gopher tiles</title></head><body>
<p>A grid of 180 tiled images is below. Latency: %s</p>
<div style="line-height:0">%s</div>
</body></html>
`

// gopherTile answers ?x=&y=&latency= with one 32 x 32 JPEG tile after latency ms; without x, a
// page showing the whole grid.
func (c *content) gopherTile(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	latency, _ := strconv.Atoi(q.Get("latency"))
	if latency < 0 || latency > 10000 {
		http.Error(w, "latency must be 0..10000 ms", http.StatusBadRequest)
		return
	}
	if !q.Has("x") {
		var grid strings.Builder
		stamp := time.Now().UnixNano()
		for y := 0; y < 12; y++ {
			for x := 0; x < 15; x++ {
				fmt.Fprintf(&grid, `<img width=32 height=32 src="/gophertiles?x=%d&amp;y=%d&amp;cachebust=%d&amp;latency=%d">`, x, y, stamp, latency)
			}
			grid.WriteString("<br>\n")
		}
		links := `<a href="/gophertiles?latency=0">0s</a> <a href="/gophertiles?latency=30">30ms</a> <a href="/gophertiles?latency=200">200ms</a> <a href="/gophertiles?latency=1000">1s</a>`
		w.Header().Set("Content-Type", "text/html; charset=utf-8")
		fmt.Fprintf(w, tilesPage, links, grid.String())
		return
	}
	x, errX := strconv.Atoi(q.Get("x"))
	y, errY := strconv.Atoi(q.Get("y"))
	if errX != nil || errY != nil || x < 0 || x >= 15 || y < 0 || y >= 12 {
		http.Error(w, "x must be 0..14 and y 0..11", http.StatusBadRequest)
		return
	}
	if latency > 0 {
		select {
		case <-time.After(time.Duration(latency) * time.Millisecond):
		case <-r.Context().Done():
			return
		}
	}
	w.Header().Set("Content-Type", "image/jpeg")
	w.Header().Set("Content-Length", strconv.Itoa(len(c.gopherTiles[y*15+x])))
	w.Write(c.gopherTiles[y*15+x])
}

// perfTile answers /demo/img/http_test/h_NN.jpg for NN = 01 .. 100 (two digits at least).
func (c *content) perfTile(w http.ResponseWriter, r *http.Request) {
	name := strings.TrimPrefix(r.URL.Path, "/demo/img/http_test/")
	for n := 1; n <= 100; n++ {
		if name == fmt.Sprintf("h_%02d.jpg", n) {
			w.Header().Set("Content-Type", "image/jpeg")
			w.Header().Set("Cache-Control", "max-age=300")
			http.ServeContent(w, r, name, contentTime, bytes.NewReader(c.perfTiles[n-1]))
			return
		}
	}
	http.NotFound(w, r)
}
