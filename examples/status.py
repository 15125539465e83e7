#!/usr/bin/env python3
"""Asks vesk-service for its version and for the core's status through the shared client library,
loaded with ctypes.

    status.py LIBRARY [SOCKET]

LIBRARY is the path of libvesk-client (libvesk-client.so, or .dylib on a Mac). The secret comes
from VESK_SERVICE_SECRET, else the installed secret file. Exit status: 0 when both answers came,
1 otherwise, with the library's message on standard error.
"""
import ctypes
import sys

VESK_OK = 0


def main():
    library = ctypes.CDLL(sys.argv[1])
    library.vesk_client_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p,
                                        ctypes.POINTER(ctypes.c_void_p)]
    library.vesk_client_free.argtypes = [ctypes.c_void_p]
    library.vesk_client_message.argtypes = [ctypes.c_void_p]
    library.vesk_client_message.restype = ctypes.c_char_p
    library.vesk_client_version.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                                            ctypes.POINTER(ctypes.c_uint64)]
    library.vesk_client_status.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                           ctypes.POINTER(ctypes.c_uint32)]

    socket = sys.argv[2].encode() if len(sys.argv) > 2 else None
    client = ctypes.c_void_p()
    status = library.vesk_client_new(socket, None, ctypes.byref(client))
    try:
        if status != VESK_OK:
            raise RuntimeError(library.vesk_client_message(client).decode())
        version = ctypes.c_char_p()
        protocol = ctypes.c_uint64()
        if library.vesk_client_version(client, ctypes.byref(version),
                                       ctypes.byref(protocol)) != VESK_OK:
            raise RuntimeError(library.vesk_client_message(client).decode())
        print(f"vesk-service {version.value.decode()}, protocol {protocol.value}")
        running = ctypes.c_int()
        pid = ctypes.c_uint32()
        if library.vesk_client_status(client, ctypes.byref(running),
                                      ctypes.byref(pid)) != VESK_OK:
            raise RuntimeError(library.vesk_client_message(client).decode())
        print(f"core running, pid {pid.value}" if running.value else "no core running")
        return 0
    except RuntimeError as failure:
        print(f"status.py: {failure}", file=sys.stderr)
        return 1
    finally:
        library.vesk_client_free(client)


if __name__ == "__main__":
    sys.exit(main())
