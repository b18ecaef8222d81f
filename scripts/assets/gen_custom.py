"""Stand-in assets of the custom status mode (/ext/apps_assets/custom): the
same menu pieces as the focus timer and a steady keep-out word."""

import gen_vorn
import formats


def generate(out):
    root = out / "apps_assets" / "custom"
    anims = root / "animations"
    gen_vorn.common_menu_assets(root, "CUSTOM", 42)
    gen_vorn.word_anim(anims / "start_logo_custom_41x16.anim", 41, 16, "CSTM", gen_vorn.RED)
    gen_vorn.word_anim(anims / "keepout_label_72x16.anim", 72, 16, "KEEP OUT", gen_vorn.RED)
    formats.write_anim(anims / "custom_label_transition_70x14.anim", 70, 14,
                       [gen_vorn.word_frame(70, 14, "KEEP OUT", gen_vorn.RED) for _ in range(10)],
                       gen_vorn.FPS)
