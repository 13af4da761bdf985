// The TLS options.
#include "tls/IdSSLOpenSSL.h"

void TIdSSLOptions::SetMethod(TIdSSLVersion value) {
  fMethod = value;
  if (value == sslvSSLv23)
    fSSLVersions = {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
  else
    fSSLVersions = {value};
}

void TIdSSLOptions::SetSSLVersions(const TIdSSLVersions& value) {
  if (value.size() == 1 && *value.begin() != sslvSSLv23) {
    fSSLVersions = value;
    fMethod = *value.begin();
    return;
  }
  fMethod = sslvSSLv23;
  fSSLVersions = value;
  fSSLVersions.erase(sslvSSLv23);
  if (fSSLVersions.empty())
    fSSLVersions = {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
}
