#pragma once
// The OpenSSL API generation a caller asks for. Carried by the TCP client's TLS options and the
// OpenSSL handler; OpenSSL 3 is used either way. Kept alone so that the option classes can name it
// without pulling in OpenSSL.
enum TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1 };
