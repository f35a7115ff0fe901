"""Provider calls over HTTPS check the server's certificate against the machine's CA certificates, found
where this machine keeps them even when libcurl was built to look elsewhere, or against the bundle named
by CURL_CA_BUNDLE or SSL_CERT_FILE. Each call runs in a child process, some in a private mount namespace
whose CA store is replaced. test_wheel.py runs the same checks against the installed wheel."""
import sys

import pytest

from tls_support import bundle_with, certificate, https_call, mount_namespaces_work

ANSWER = "final:over TLS."

needs_namespaces = pytest.mark.skipif(not mount_namespaces_work(), reason="needs `unshare -m` (root)")

# The machine's own store holds the test's certificate: Debian's bundle, where libcurl looks by itself.
DEBIAN_STORE = 'mount --bind "{bundle}" /etc/ssl/certs/ca-certificates.crt'
# A machine that keeps its bundle elsewhere (openSUSE's place): Debian's store is gone.
OTHER_STORE = 'mount -t tmpfs none /etc/ssl && cp "{bundle}" /etc/ssl/ca-bundle.pem'
# A machine with only a hashed directory of certificates, no bundle.
DIRECTORY_STORE = ('mount -t tmpfs none /etc/ssl && mkdir /etc/ssl/certs && cp "{cert}" /etc/ssl/certs/ && '
                   'openssl rehash /etc/ssl/certs')
STORES = {"debian-store": DEBIAN_STORE, "store-elsewhere": OTHER_STORE, "hashed-directory": DIRECTORY_STORE}


@pytest.fixture(scope="module")
def cert_key(tmp_path_factory):
    return certificate(tmp_path_factory.mktemp("tls"))


@pytest.mark.parametrize("variable", ["SSL_CERT_FILE", "CURL_CA_BUNDLE"])
def test_certificate_trusted_through_a_named_bundle(cert_key, variable):
    summary = https_call(sys.executable, cert_key, {variable: str(cert_key[0])})
    assert summary.get("reasoning", "").endswith(ANSWER), summary


def test_untrusted_certificate_fails_the_call_as_data(cert_key):
    summary = https_call(sys.executable, cert_key)
    assert "certificate" in summary["error"], summary


@needs_namespaces
@pytest.mark.parametrize("store", STORES.values(), ids=STORES.keys())
def test_certificate_trusted_through_the_machine_store(cert_key, tmp_path, store):
    setup = store.format(bundle=bundle_with(cert_key[0], tmp_path), cert=cert_key[0])
    summary = https_call(sys.executable, cert_key, setup=setup)
    assert summary.get("reasoning", "").endswith(ANSWER), summary
