// Which video codecs this page asks the machine for, and in what order:
// those the engine decodes in hardware first, then in software, each in the
// table's order; then whatever else the engine offers. Audio is Opus at
// 48 kHz.
(function () {
  'use strict';

  const CODECS = [
    { nome: 'av1', mime: 'video/AV1', decodificador: 'av01.0.04M.08' },
    { nome: 'h264', mime: 'video/H264', decodificador: 'avc1.42E01F' },
    { nome: 'vp9', mime: 'video/VP9', decodificador: 'vp09.00.10.08' },
    { nome: 'vp8', mime: 'video/VP8', decodificador: 'vp8' },
  ];

  // The table's entries this engine can decode, hardware first.
  async function decodificaveis() {
    const caps = (RTCRtpReceiver.getCapabilities && RTCRtpReceiver.getCapabilities('video')) || { codecs: [] };
    const tem = (mime) => caps.codecs.some((c) => c.mimeType.toLowerCase() === mime.toLowerCase());
    const hw = [], sw = [];
    for (const c of CODECS) {
      if (!tem(c.mime)) continue;
      if (typeof VideoDecoder === 'undefined' || !VideoDecoder.isConfigSupported) { sw.push(c); continue; }
      const tenta = async (acel) => {
        try { return (await VideoDecoder.isConfigSupported({ codec: c.decodificador, hardwareAcceleration: acel })).supported; }
        catch (_) { return false; }
      };
      if (await tenta('prefer-hardware')) hw.push(c);
      else if (await tenta('prefer-software')) sw.push(c);
    }
    return hw.concat(sw);
  }

  // `codecs`: what decodificaveis() gave.
  function preferirVideo(transceptor, codecs) {
    if (!transceptor.setCodecPreferences || !RTCRtpReceiver.getCapabilities) return;
    const caps = RTCRtpReceiver.getCapabilities('video').codecs;
    const daTabela = new Set(CODECS.map((c) => c.mime.toLowerCase()));
    const lista = [];
    for (const c of codecs || []) lista.push(...caps.filter((x) => x.mimeType.toLowerCase() === c.mime.toLowerCase()));
    lista.push(...caps.filter((x) => !daTabela.has(x.mimeType.toLowerCase())));
    try { transceptor.setCodecPreferences(lista); } catch (_) { /* the engine keeps its own order */ }
  }

  function preferirAudio(transceptor) {
    try {
      const opus = (RTCRtpReceiver.getCapabilities('audio') || { codecs: [] }).codecs
        .filter((c) => c.mimeType.toLowerCase() === 'audio/opus' && c.clockRate === 48000);
      if (opus.length && transceptor.setCodecPreferences) transceptor.setCodecPreferences(opus);
    } catch (_) { /* the engine keeps its own order */ }
  }

  window.zavEstradaCodecs = { decodificaveis, preferirVideo, preferirAudio };
})();
