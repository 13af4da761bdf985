// Command h2demo is the local HTTP/2 test server and image service of the Halyard test services.
//
// It serves the same handlers on two TLS ports: one offering h2 and http/1.1 by ALPN, and a
// twin that speaks HTTP/1.1 only. It listens on 127.0.0.1 or ::1 and refuses any other address.
// Once both ports listen, "H2PORT H1PORT" and a newline are written to the -ready-file.
package main

import (
	"crypto/tls"
	"errors"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"syscall"
	"time"
)

// listenLoopback listens on addr after checking that its host is 127.0.0.1 or ::1.
func listenLoopback(addr string) (net.Listener, error) {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return nil, err
	}
	if host != "127.0.0.1" && host != "::1" {
		return nil, fmt.Errorf("refusing to listen on %q: only 127.0.0.1 or ::1", host)
	}
	return net.Listen("tcp", addr)
}

// reportReady writes line to path, a file or a FIFO; a FIFO that nobody reads fails at once
// (the starter is gone) instead of blocking.
func reportReady(path, line string) error {
	f, err := os.OpenFile(path, os.O_WRONLY|os.O_CREATE|os.O_TRUNC|syscall.O_NONBLOCK, 0644)
	if err != nil {
		return err
	}
	_, err = f.WriteString(line)
	if cerr := f.Close(); err == nil {
		err = cerr
	}
	return err
}

// http1Only selects "http/1.1" by ALPN when the client offers it and otherwise selects nothing,
// so that a client offering only "h2" still completes the handshake (and then finds no h2).
func http1Only(cert tls.Certificate) func(*tls.ClientHelloInfo) (*tls.Config, error) {
	withALPN := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"http/1.1"}}
	withoutALPN := &tls.Config{Certificates: []tls.Certificate{cert}}
	return func(hello *tls.ClientHelloInfo) (*tls.Config, error) {
		for _, p := range hello.SupportedProtos {
			if p == "http/1.1" {
				return withALPN, nil
			}
		}
		return withoutALPN, nil
	}
}

func port(l net.Listener) int { return l.Addr().(*net.TCPAddr).Port }

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "HTTP/2 (and HTTP/1.1) TLS address")
	h1addr := flag.String("h1addr", "127.0.0.1:0", "HTTP/1.1-only TLS address")
	certFile := flag.String("cert", "", "server certificate (PEM)")
	keyFile := flag.String("key", "", "server key (PEM)")
	readyFile := flag.String("ready-file", "", "file that receives the two bound ports")
	flag.Parse()
	log.SetPrefix("h2demo: ")
	if *certFile == "" || *keyFile == "" {
		log.Fatal("-cert and -key are required")
	}
	h2ln, err := listenLoopback(*addr)
	if err != nil {
		log.Fatal(err)
	}
	h1ln, err := listenLoopback(*h1addr)
	if err != nil {
		log.Fatal(err)
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		log.Fatal(err)
	}

	handler := newMux(newContent())
	h2srv := &http.Server{
		Handler:           handler,
		ReadHeaderTimeout: 30 * time.Second,
		TLSConfig:         &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h2", "http/1.1"}},
	}
	h1srv := &http.Server{
		Handler:           handler,
		ReadHeaderTimeout: 30 * time.Second,
		TLSConfig:         &tls.Config{Certificates: []tls.Certificate{cert}, GetConfigForClient: http1Only(cert)},
		TLSNextProto:      map[string]func(*http.Server, *tls.Conn, http.Handler){}, // no h2 here
	}

	if *readyFile != "" {
		if err := reportReady(*readyFile, fmt.Sprintf("%d %d\n", port(h2ln), port(h1ln))); err != nil {
			log.Fatal(err)
		}
	}
	log.Printf("listening on %s (h2) and %s (http/1.1)", h2ln.Addr(), h1ln.Addr())
	failed := make(chan error, 2)
	go func() { failed <- h2srv.ServeTLS(h2ln, "", "") }()
	go func() { failed <- h1srv.ServeTLS(h1ln, "", "") }()
	if err := <-failed; err != nil && !errors.Is(err, http.ErrServerClosed) {
		log.Fatal(err)
	}
}
