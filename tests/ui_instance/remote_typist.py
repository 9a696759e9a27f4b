#!/usr/bin/python3
"""The remote desktop of the VNC tests: a coloured full-screen window whose text field is written to a file after
every key, so a test can read what arrived through the VNC console. Start: remote_typist.py OUTPUT_FILE."""

import sys
import tkinter

out = sys.argv[1]
root = tkinter.Tk()
root.geometry("%dx%d+0+0" % (root.winfo_screenwidth(), root.winfo_screenheight()))
canvas = tkinter.Canvas(root, highlightthickness=0, background="#1d3557")
canvas.pack(fill="both", expand=True)
for i, colour in enumerate(("#e63946", "#f1faee", "#a8dadc", "#457b9d", "#ffb703")):
    canvas.create_rectangle(40 + i * 150, 40, 170 + i * 150, 200, fill=colour, outline="")
text = tkinter.Text(root, width=60, height=8, font=("DejaVu Sans Mono", 14))
canvas.create_window(40, 240, anchor="nw", window=text)


def save(_event=None):
    with open(out, "w") as f:
        f.write(text.get("1.0", "end-1c"))


text.bind("<KeyRelease>", save)
root.after(200, lambda: (root.focus_force(), text.focus_set()))
root.mainloop()
