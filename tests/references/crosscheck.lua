-- The pixels of each file of tests/script/crosscheck_fixtures.lua, as our
-- reader gives them and a peer confirmed: made by
-- tests/script/make_references.lua crosscheck (see README.md here).
-- 16-bit files hold only the top bits of each channel (precision): we shift
-- a 5-bit 31 to 248, ImageMagick scales it to 255, and the bits below the
-- precision are cleared on both sides before they are compared.
return {
  peers = {
    im = "ImageMagick 8:6.9.11.60+dfsg-1.6+deb12u17 (imagemagick-6.q16)",
    pil = "Pillow 9.4.0-1.1+deb12u1 (python3-pil)",
  },
  -- name = {RGB hex, rows top first; precision: bits per channel held;
  -- checked: the peer whose reading agreed, or hand}
  ["8-bit"] = {"3df1524895b5b2049eecefacf3ceb3bac3348edb74 e670dff3107966bd1db71f18156a6a08469ec0f67b e7d2360c14a7d2004197e9c3b7efd96e69af4612ec 12d50d4ab2800861708edb744895b5b71f18ecc1f4 8edb7459d1ee6df811dd0765d588fe13ce133b2c99", checked = "im"},
  ["8-bit, 20 colours"] = {"23ed183c7000f76b893ce747898c5885d731 85d7312b0bed8cd81beec76a9fc843bc8621 3ce747547cd0547cd045c2bb3c7000f76b89", checked = "im"},
  ["8-bit, top row first"] = {"c1a1a8b55dc6a62f1d695c734097b6 73a202695c73712a68a92996f0b4c8 a62f1d28f85667d98d9ce34e373e65 259122fbbb9750ed33f109a164a9f7", checked = "im"},
  ["4-bit"] = {"5e9375231f74a566f4179a43b0629a179a43a566f4a566f44a48aa 5e9375b64a57a566f4179a43eb3f724a48aa4a48aa5f2158179a43 5e9375eb3f72b64a57a566f4a566f4231f74854d2fa566f44a48aa", checked = "im"},
  ["4-bit, 5 colours, top row first"] = {"f936f0de02f946f97932baa7de02f9de02f9de02f9f936f0de02f9f936f046f979 f936f0d59a3cf936f032baa732baa7f936f0de02f932baa7d59a3cd59a3cd59a3c", checked = "im"},
  ["2-bit (a peer reads it at 8 bits)"] = {"2e124c2782b42782b43cd5293cd5292e124c2e124c 2782b42e124c2782b49c6c603cd5293cd5292e124c 2e124c2782b42e124c9c6c602e124c2e124c2782b4", checked = "im"},
  ["1-bit, two colours"] = {"6e81ddf90e456e81dd6e81ddf90e456e81dd6e81ddf90e456e81ddf90e456e81dd6e81dd6e81dd f90e45f90e45f90e45f90e456e81dd6e81ddf90e45f90e456e81ddf90e456e81ddf90e45f90e45 6e81dd6e81dd6e81dd6e81dd6e81ddf90e45f90e45f90e456e81dd6e81dd6e81ddf90e456e81dd", checked = "im"},
  ["1-bit black and white"] = {"ffffffffffffffffffffffff000000ffffff000000ffffffffffffffffff000000000000000000000000000000ffffffffffff000000ffffff 000000000000ffffff000000000000000000ffffffffffff000000ffffffffffff000000000000000000ffffffffffff000000000000000000 000000000000000000ffffffffffff000000000000ffffff000000000000ffffffffffff000000000000000000ffffffffffff000000000000", checked = "im"},
  ["1-bit white and black, top row first"] = {"000000000000ffffff000000ffffffffffff000000ffffff000000 000000000000ffffff000000ffffff000000000000ffffff000000", checked = "im"},
  ["24-bit"] = {"b107ee5aac3fffc47d88934ae673d5d54be8d74a16 427d97f87d372a1d6697f1751a41170f4f40f02932 8580c7dc1562ac54167b5b0e76e45e15dd0a4ef0df", checked = "im"},
  ["24-bit, top row first"] = {"78d56e9cf19ca0c7308d7288796c07 d4cbd95a44936655d1d4f1836bbf24", checked = "im"},
  ["32-bit"] = {"7f7f2ab47f75d8a9966d9084484b46 ecbbe5a59b33644c3f5e5e9363de34 fe625752d5e3af03abf7e467b3a877", checked = "im"},
  ["32-bit, masks red and blue swapped"] = {"457acb51ee825a42b44b1e2b 5886f4e245eb478748ccd853", checked = "im"},
  ["16-bit 5-5-5"] = {"1800808800a810b078c86808a07840 b090d8c82868609068a8f808003088 c838908808b858f8b03000e0a85838", precision = {5, 5, 5}, checked = "im"},
  ["16-bit 5-6-5 masks"] = {"98f02830f0f828b4f080e09030dca810e868 7810a8589490680c2040bc80d8c8d8b8c828", precision = {5, 6, 5}, checked = "im"},
  -- ImageMagick 6.9.11.60 deb12u17 refuses this file; an older one read it
  -- as here. Checked by hand from the stream: indices top row 0 0 7 7 0 0
  -- (the delta skips two, the end of bitmap leaves two; pixels that no code
  -- reaches keep index 0), 5 5 5 5 5 5, bottom row 1 1 1 2 3 4; the colours
  -- are those entries of the fixture's table.
  ["RLE8"] = {"497f73497f732c931a2c931a497f73497f73 9461a29461a29461a29461a29461a29461a2 0226ee0226ee0226ee83a538b23d5de8e562", checked = "hand"},
  ["RLE4"] = {"7e9c250e395f7e9c250e395f7e9c250e395f7e9c250e395f ef5c8e08f5caef5c8e08f5caef5c8e2d48b0dd84e07b5e82", checked = "im"},
}
