#!/usr/bin/env python3
"""A UPnP Internet Gateway Device stand-in on 127.0.0.1 for tests.

It answers SSDP searches on a UDP port of its own, serves a device description and the
WANIPConnection control point over HTTP, keeps a real table of port mappings and records every
SOAP call.  Its behaviour is switched through POST /_mode {"mode": ...}:

  ok              a well-behaved gateway
  silent          no answer to the search
  malformed       the description is not well-formed XML
  foreign         the description's control URL points at another host
  refuse          AddPortMapping fails with 718 ConflictInMappingEntry
  permanent-only  AddPortMapping with a lease fails with 725 OnlyPermanentLeasesSupported
  huge            the description is 300 KiB long
  stall           the description is sent only after 3 seconds

GET /_calls lists the recorded calls ({"action", "args"}); POST /_reset clears calls and mappings.
Usage: upnp_gateway.py PORT_FILE   (writes "UDP_PORT HTTP_PORT" to PORT_FILE once listening)
"""
import json
import os
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
state = {"mode": "ok", "calls": [], "mappings": []}
lock = threading.Lock()


def description(http_port):
    if state["mode"] == "malformed":
        return "<?xml version=\"1.0\"?><root><device><serviceList><service><serviceType>" + SERVICE
    control = "http://192.0.2.77:5000/ctl/IPConn" if state["mode"] == "foreign" else "/ctl/IPConn"
    padding = "<!--" + "x" * 300_000 + "-->" if state["mode"] == "huge" else ""
    return padding + f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <specVersion><major>1</major><minor>0</minor></specVersion>
 <device>
  <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
  <friendlyName>Test Gateway</friendlyName>
  <serviceList><service>
   <serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
   <controlURL>/ctl/L3F</controlURL>
  </service></serviceList>
  <deviceList><device>
   <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
   <deviceList><device>
    <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
    <serviceList><service>
     <serviceType>{SERVICE}</serviceType>
     <serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
     <controlURL>{control}</controlURL>
     <SCPDURL>/WANIPCn.xml</SCPDURL>
    </service></serviceList>
   </device></deviceList>
  </device></deviceList>
 </device>
</root>
"""


def envelope(inner):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' + inner + '</s:Body></s:Envelope>')


def fault(code, text):
    return 500, envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
                         f'<errorCode>{code}</errorCode><errorDescription>{text}</errorDescription>'
                         '</UPnPError></detail></s:Fault>')


def answer(action, values):
    inner = "".join(f"<{k}>{v}</{k}>" for k, v in values)
    return 200, envelope(f'<u:{action}Response xmlns:u="{SERVICE}">{inner}</u:{action}Response>')


def soap(action, args):
    mode = state["mode"]
    key = lambda: (args.get("NewProtocol"), args.get("NewExternalPort"))
    if action == "GetExternalIPAddress":
        return answer(action, [("NewExternalIPAddress", "203.0.113.7")])
    if action == "AddPortMapping":
        if mode == "refuse":
            return fault(718, "ConflictInMappingEntry")
        if mode == "permanent-only" and args.get("NewLeaseDuration") != "0":
            return fault(725, "OnlyPermanentLeasesSupported")
        state["mappings"] = [m for m in state["mappings"] if (m["NewProtocol"], m["NewExternalPort"]) != key()]
        state["mappings"].append(dict(args))
        return answer(action, [])
    if action == "DeletePortMapping":
        kept = [m for m in state["mappings"] if (m["NewProtocol"], m["NewExternalPort"]) != key()]
        if len(kept) == len(state["mappings"]):
            return fault(714, "NoSuchEntryInArray")
        state["mappings"] = kept
        return answer(action, [])
    if action == "GetGenericPortMappingEntry":
        index = int(args.get("NewPortMappingIndex", "-1"))
        if index < 0 or index >= len(state["mappings"]):
            return fault(713, "SpecifiedArrayIndexInvalid")
        m = state["mappings"][index]
        return answer(action, [(k, m.get(k, "")) for k in (
            "NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort", "NewInternalClient",
            "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration")])
    return fault(401, "Invalid Action")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, kind="text/xml"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()

    def do_GET(self):
        if self.path == "/rootDesc.xml" and state["mode"] == "stall":
            time.sleep(3)
        with lock:
            if self.path == "/rootDesc.xml":
                return self.reply(200, description(self.server.server_port))
            if self.path == "/_calls":
                return self.reply(200, json.dumps(state["calls"]), "application/json")
        self.reply(404, "")

    def do_POST(self):
        text = self.body()
        with lock:
            if self.path == "/_mode":
                state["mode"] = json.loads(text)["mode"]
                return self.reply(200, "{}", "application/json")
            if self.path == "/_reset":
                state.update(mode="ok", calls=[], mappings=[])
                return self.reply(200, "{}", "application/json")
            if self.path != "/ctl/IPConn":
                return self.reply(404, "")
            action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
            args = dict(re.findall(r"<(New\w+)>(.*?)</\1>", text, re.S))
            state["calls"].append({"action": action, "args": args})
            status, body = soap(action, args)
        self.reply(status, body)


def ssdp(sock, http_port):
    while True:
        data, peer = sock.recvfrom(2048)
        if b"M-SEARCH" not in data or state["mode"] == "silent":
            continue
        sock.sendto((
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "USN: uuid:00000000-0000-0000-0000-000000000001::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            f"LOCATION: http://127.0.0.1:{http_port}/rootDesc.xml\r\nSERVER: Test/1.0 UPnP/1.1\r\n\r\n").encode(), peer)


def main():
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=ssdp, args=(udp, httpd.server_port), daemon=True).start()
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{udp.getsockname()[1]} {httpd.server_port}\n")
    os.rename(tmp, sys.argv[1])
    httpd.serve_forever()


if __name__ == "__main__":
    main()
