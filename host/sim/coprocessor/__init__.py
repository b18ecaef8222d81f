"""The radio co-processor of the simulated board.

A program of its own that outlives firmware restarts: it listens on a UNIX
socket for the firmware process's wire (UART bytes with credit-based flow
control, the shared request line, the reset and boot-select lines) and
speaks the intercom link from its own side, written independently of the
firmware's: 1024-byte frames with a CRC-16, the leader echo of the
synchronisation, and one module per channel.

A second UNIX socket takes control lines (one command per line, replies
"ok ..." or "error ..."): input reports, the echo test mode, fault
injection, statistics (control.COMMANDS).

Modules: framing (the frame codec), loop (selector and timers), link (the
wire, the life cycle, synchronisation and frames), lights (channel 3),
shell (channel 4), control (the control lines), program (the options and
sockets); __main__ runs the program.
"""
