-- The pixels of sample files (tests/references/samples.sha256) as our
-- reader gives them and a peer confirmed: made by
-- tests/script/make_references.lua samples (see README.md here). 16-bit
-- channels are shifted here and scaled by the peers: those files keep only
-- the top bits of each channel (precision), cleared below on both sides.
return {
  peers = {
    im = "ImageMagick 8:6.9.11.60+dfsg-1.6+deb12u17 (imagemagick-6.q16)",
    pil = "Pillow 9.4.0-1.1+deb12u1 (python3-pil)",
  },
  -- name = {width, height, digest of the RGB pixels (H.digest) with each
  -- channel cut to its precision; checked: the peer whose reading agreed,
  -- or hand}
  ["g/pal1"] = {127, 64, "a7e3c38e6aa8b797", checked = "im"},
  ["g/pal1bg"] = {127, 64, "05c4b5680962151a", checked = "im"},
  ["g/pal1wb"] = {127, 64, "a7e3c38e6aa8b797", checked = "im"},
  ["g/pal4"] = {127, 64, "840ef06c34dc0a23", checked = "im"},
  ["g/pal4rle"] = {127, 64, "840ef06c34dc0a23", checked = "im"},
  ["g/pal8"] = {127, 64, "7528336a0d477e7b", checked = "im"},
  ["g/pal8-0"] = {127, 64, "7528336a0d477e7b", checked = "im"},
  ["g/pal8nonsquare"] = {127, 32, "3ae5611c6b7c6533", checked = "im"},
  ["g/pal8os2"] = {127, 64, "7528336a0d477e7b", checked = "im"},
  ["g/pal8rle"] = {127, 64, "7528336a0d477e7b", checked = "im"},
  ["g/pal8topdown"] = {127, 64, "7528336a0d477e7b", checked = "im"},
  ["g/pal8v4"] = {127, 64, "7528336a0d477e7b", checked = "im"},
  ["g/pal8v5"] = {127, 64, "7528336a0d477e7b", checked = "im"},
  ["g/pal8w124"] = {124, 61, "9efbd184165766a5", checked = "im"},
  ["g/pal8w125"] = {125, 62, "92f546e76f1de5f9", checked = "im"},
  ["g/pal8w126"] = {126, 63, "46789e7b65ee7af8", checked = "im"},
  ["g/rgb16-565"] = {127, 64, "3eeb95e36c1bb45d", precision = {5, 6, 5}, checked = "im"},
  ["g/rgb16-565pal"] = {127, 64, "3eeb95e36c1bb45d", precision = {5, 6, 5}, checked = "im"},
  ["g/rgb16"] = {127, 64, "d09c9d3c06c291f8", precision = {5, 5, 5}, checked = "im"},
  ["g/rgb24"] = {127, 64, "9b9a4bc12c14419b", checked = "im"},
  ["g/rgb24pal"] = {127, 64, "9b9a4bc12c14419b", checked = "im"},
  ["g/rgb32"] = {127, 64, "9b9a4bc12c14419b", checked = "im"},
  ["g/rgb32bf"] = {127, 64, "9b9a4bc12c14419b", checked = "im"},
  ["q/pal1p1"] = {127, 64, "11bb2dd515bb1fb0", checked = "im"},
  ["q/pal4rletrns"] = {127, 64, "7cb86c6a404eece9", checked = "im"},
  ["q/pal8offs"] = {127, 64, "7528336a0d477e7b", checked = "im"},
  ["q/pal8os2sp"] = {127, 64, "7528336a0d477e7b", checked = "im"},
  ["q/pal8os2v2-16"] = {127, 64, "7528336a0d477e7b", checked = "im"},
  ["q/pal8rletrns"] = {127, 64, "6dd1af6818ba6141", checked = "im"},
  ["q/rgb16-231"] = {127, 64, "bed8014d328dad95", checked = "im"},
  ["q/rgb24largepal"] = {127, 64, "9b9a4bc12c14419b", checked = "im"},
  ["q/rgb24lprof"] = {127, 64, "9b9a4bc12c14419b", checked = "im"},
  ["q/rgb24prof"] = {127, 64, "9b9a4bc12c14419b", checked = "im"},
  ["q/rgb32bf-xbgr"] = {127, 64, "9b9a4bc12c14419b", checked = "im"},
  ["q/rgb32fakealpha"] = {127, 64, "9b9a4bc12c14419b", checked = "im"},
  ["q/rgba16-4444"] = {127, 64, "2f7326fe2e5c566c", precision = {4, 4, 4}, checked = "im"},
  ["q/rgba32"] = {127, 64, "398c46117352b728", checked = "im"},
  ["more/hopper"] = {128, 128, "65e2c2fb5c219ad0", checked = "im"},
  ["more/hopper_emboss"] = {128, 128, "e382493666c3b584", checked = "im"},
  ["more/hopper_rle8"] = {128, 128, "2b23e986501152af", checked = "im"},
  ["more/hopper_rle8_greyscale"] = {256, 10, "996d6efa3f0d6b1c", checked = "im"},
  ["more/hopper_rle8_row_overflow"] = {128, 128, "2b23e986501152af", checked = "im"},
  -- In doubt. ImageMagick 6.9.11.60 deb12u17 refuses it (an index past the
  -- table); an older one read it as here. Pillow reads it as g/pal8: its
  -- pixels offset points right after the header, into the table, and
  -- Pillow moves it past the table. We take the offset as written: checked
  -- by hand with a separate decoder of the rows at byte 54, indices past the
  -- 252 entries black.
  ["more/pal8_offset"] = {127, 64, "0e7533cf75a523d9", checked = "hand"},
  ["more/rgb32bf-abgr"] = {127, 64, "9b9a4bc12c14419b", checked = "im"},
  ["more/rgb32bf-rgba"] = {127, 64, "ae948d4d1a70a28a", checked = "im"},
  ["b/badfilesize"] = {127, 64, "a7e3c38e6aa8b797", checked = "pil"},
  ["q/pal8os2v2"] = {127, 64, "7528336a0d477e7b", checked = "pil"},
  ["more/hopper_emboss_more"] = {128, 128, "0c93e0623f29b5f7", checked = "im"},
}
