"""An independent MQTT 5 peer (paho-mqtt) for tests: the other client of
the web library's MQTT tests and the cloud of the cloud client's.

  mqtt_peer.py PORT sub TOPIC COUNT   prints one JSON line per message, after "ready"
  mqtt_peer.py PORT pub TOPIC PAYLOAD [RESPONSE_TOPIC CORRELATION_HEX]
      QoS 2; "-" for a property leaves it out; prints "published" at PUBCOMP;
      a PAYLOAD of "@" and a path is that file's bytes (one argument holds
      at most 128 KiB)
  mqtt_peer.py PORT answer TOPIC REPLY_TOPIC PAYLOAD
      the cloud's side of a request: after "ready", each message on TOPIC is
      printed as by sub and answered at QoS 2 with PAYLOAD on REPLY_TOPIC,
      where "{1}" stands for the text the first "+" of TOPIC matched; runs
      until stopped
It has no time limit of its own: it ends when done, when stopped, or when
the process that started it is gone.
"""
import binascii
import json
import os
import select
import sys
import threading

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties


def end_with_parent():
    parent = os.getppid()
    if parent == 1:
        os._exit(1)
    watch = os.pidfd_open(parent)

    def wait():
        select.select([watch], [], [])
        os._exit(1)

    threading.Thread(target=wait, daemon=True).start()


def main():
    end_with_parent()
    port, mode, topic = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    client = mqtt.Client(client_id="peer-%s-%d" % (mode, os.getpid()), protocol=mqtt.MQTTv5)
    done = threading.Event()
    if mode == "sub":
        want = int(sys.argv[4])
        got = []

        def on_connect(c, userdata, flags, reason, properties):
            c.subscribe(topic, qos=2)

        def on_subscribe(c, userdata, mid, reasons, properties):
            print("ready", flush=True)

        def on_message(c, userdata, msg):
            props = getattr(msg, "properties", None)
            print(json.dumps({
                "topic": msg.topic,
                "qos": msg.qos,
                "payload": msg.payload.hex(),
                "response_topic": getattr(props, "ResponseTopic", None),
                "correlation": binascii.hexlify(getattr(props, "CorrelationData", b"")).decode(),
            }), flush=True)
            got.append(msg)
            if len(got) >= want:
                done.set()

        client.on_connect = on_connect
        client.on_subscribe = on_subscribe
        client.on_message = on_message
    elif mode == "answer":
        reply_topic, reply = sys.argv[4], sys.argv[5].encode()
        levels = topic.split("/")

        def on_connect(c, userdata, flags, reason, properties):
            c.subscribe(topic, qos=2)

        def on_subscribe(c, userdata, mid, reasons, properties):
            print("ready", flush=True)

        def on_message(c, userdata, msg):
            print(json.dumps({"topic": msg.topic, "qos": msg.qos, "payload": msg.payload.hex()}), flush=True)
            parts = msg.topic.split("/")
            wild = [parts[i] for i, level in enumerate(levels) if level == "+" and i < len(parts)]
            c.publish(reply_topic.replace("{1}", wild[0] if wild else ""), reply, qos=2)

        client.on_connect = on_connect
        client.on_subscribe = on_subscribe
        client.on_message = on_message
    else:
        payload = sys.argv[4].encode()
        if payload.startswith(b"@"):
            with open(payload[1:], "rb") as f:
                payload = f.read()
        response_topic = sys.argv[5] if len(sys.argv) > 5 else "-"
        correlation = sys.argv[6] if len(sys.argv) > 6 else "-"

        def on_connect(c, userdata, flags, reason, properties):
            props = Properties(PacketTypes.PUBLISH)
            if response_topic != "-":
                props.ResponseTopic = response_topic
            if correlation != "-":
                props.CorrelationData = bytes.fromhex(correlation)
            c.publish(topic, payload, qos=2, properties=props)

        def on_publish(c, userdata, mid):
            # QoS 2: called once PUBCOMP came back.
            print("published", flush=True)
            done.set()

        client.on_connect = on_connect
        client.on_publish = on_publish
    client.connect("127.0.0.1", port)
    client.loop_start()
    # Until done, or stopped, or the process that started it is gone.
    ok = done.wait()
    client.disconnect()
    client.loop_stop()
    sys.exit(0 if ok else 1)


main()
