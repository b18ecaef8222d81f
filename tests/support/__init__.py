"""What the Python tests share: the board harness (board_harness), the
screen text finder, the MQTT peer, test certificates and update bundles.
CTest puts the tests folder on PYTHONPATH, so a test imports them as
`from support import board_harness as bh`."""
