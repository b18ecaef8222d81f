"""Update bundles as the system tests build them: a USTAR archive holding
the manifest "update.json" and the files it names."""
import io
import json
import tarfile
import zlib

# The board's hardware target, as the manifest names it.
HW_TARGET = 22
# Where the launcher keeps the SRAM image that update-on-boot was handed.
SRAM_IMAGE = "sram_image.bin"


def bundle(entries):
    """A USTAR bundle of (name, bytes) entries."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def manifest(stage, **extra):
    """The manifest of a bundle whose stage is `stage`; `extra` adds or
    overrides fields."""
    fields = {
        "version": 1,
        "target": HW_TARGET,
        "updater_stage_crc32": zlib.crc32(stage),
        "updater_stage": "stage.bin",
        "update_name": "system test",
    }
    fields.update(extra)
    return json.dumps(fields).encode()
