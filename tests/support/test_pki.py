#!/usr/bin/python3
"""Test certificates made at test time with openssl.

`python3 test_pki.py DIR [IP ...]` writes into DIR:
- ca.key, ca.pem: the test CA; other_ca.pem: a CA nobody signed with;
- server.key, server.pem: a server certificate with IP SANs for 127.0.0.1
  and the given addresses and the DNS name "localhost";
- client.key, client.pem, client.der: an EC P-256 client certificate (the
  co-processor's slot 1), ca.der (slot 0);
- wrong.key: another EC P-256 key (a signer holding the wrong key).
"""

import pathlib
import subprocess
import sys


def run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make(out, ips=()):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    if (out / "client.der").exists():
        return out
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    for name in ("ca", "other_ca"):
        run("req", "-x509", *ec, "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem",
            "-days", "30", "-subj", f"/CN=Orlume test {name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=out)
    sans = ",".join(["IP:127.0.0.1", "DNS:localhost"] + [f"IP:{ip}" for ip in ips])
    (out / "server.ext").write_text(f"subjectAltName={sans}\nextendedKeyUsage=serverAuth\n")
    (out / "client.ext").write_text("extendedKeyUsage=clientAuth\n")
    for name in ("server", "client"):
        run("req", *ec, "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN=orlume-{name}", cwd=out)
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "30", "-extfile", f"{name}.ext", "-out", f"{name}.pem",
            cwd=out)
    run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-out", "wrong.key", cwd=out)
    run("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der", cwd=out)
    run("x509", "-in", "client.pem", "-outform", "DER", "-out", "client.der", cwd=out)
    return out


if __name__ == "__main__":
    make(sys.argv[1], sys.argv[2:])
