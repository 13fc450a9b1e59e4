#!/bin/sh
# Re-renders every bitmap of the two image collections from its drawing in
# this folder. Needs rsvg-convert (librsvg) and the Inter or DejaVu Sans fonts
# for the logo lettering. Run from anywhere; outputs go to the img folders.
set -eu
cd "$(dirname "$0")"

render() { # <drawing> <width> <height> <output, relative to the resources folder>
    rsvg-convert -w "$2" -h "$3" -o "../$4" "$1"
}

render common/back.svg                48 48 common/img/back.png
render common/demo_logo.svg           47 14 common/img/demo_logo.png
render common/full_demo_logo.svg     205 28 common/img/full_demo_logo.png
render common/rdo_chk.svg             16 16 common/img/rdo_chk.png
render common/rdo_hover.svg           16 16 common/img/rdo_hover.png
render common/rdo_normal.svg          16 16 common/img/rdo_normal.png
render common/rdo_unchk.svg           16 16 common/img/rdo_unchk.png
render common/rdo_unchk.svg           32 32 common/img/rdo_unchk@2x.png
render common/real_time_big_logo.svg 381 70 common/img/real_time_big_logo.png
render common/setting.svg             14 14 common/img/setting.png
render common/setting_selected.svg    14 14 common/img/setting_selected.png
render common/user_bg.svg             24 24 common/img/user_bg.png
render common/image/close.svg         16 16 common/img/image/close.png
render common/image/error.svg         64 64 common/img/image/error.png
render common/image/photo_bg.svg      48 48 common/img/image/photo_bg.png

render videocall/video_call.svg      128 128 videocall/img/video_call.png
render videocall/videocall_logo.svg  231 40 videocall/img/videocall_logo.png

# The application's icon in the desktop's icon theme (the drawing itself is
# installed as the scalable one).
for size in 48 64 128 256; do
    render app/org.merisk.MeriskDemo.svg "$size" "$size" \
        "../packaging/icons/hicolor/${size}x${size}/apps/org.merisk.MeriskDemo.png"
done
