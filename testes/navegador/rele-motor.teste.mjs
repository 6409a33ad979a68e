// The relay engine (app.js) in a node context with a stand-in WebSocket,
// canvas and decoders: what it draws from tile and video frames, and the
// gates on what it sends (input) and takes (the machine's clipboard).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { carregar } from './paginas/sessao/carregar.mjs';

function cabecalho(h) {
  const j = Buffer.from(JSON.stringify(h));
  const b = Buffer.alloc(4);
  b.writeUInt32BE(j.length);
  return Buffer.concat([b, j]);
}
const ladrilhos = (h, bloco) => Buffer.concat([Buffer.from([0x51]), cabecalho(h), bloco]);

// The engine with a ticket of this mode and permissions, connected and paired.
async function motor({ modo = 'mexer', pode = { entrada: true, area: true } } = {}) {
  const corpo = Buffer.from(JSON.stringify({ v: 1, rele: 'wss://r/v1', sessao: 's', maquina: 'm', modo, pode })).toString('base64url');
  const desenhos = [], enviados = [], area = [], decodificadores = [];
  class WS {
    static OPEN = 1;
    constructor(url) { this.url = url; this.readyState = 1; ws.atual = this; }
    send(d) { enviados.push(d); }
    close() { this.readyState = 3; }
  }
  const ws = {};
  class Decodificador {
    constructor(o) { this.o = o; this.pedacos = []; decodificadores.push(this); }
    configure(c) { this.config = c.codec; }
    decode(p) { this.pedacos.push(p.type); }
    close() { this.fechado = true; }
  }
  const ctx = carregar(['estrada_puras.js', 'app.js'], {
    __zav: { rele: 'wss://r/v1', token: corpo + '.assin', maquina: 'm', modo },
    WebSocket: WS, Blob, setInterval: () => 0,
    createImageBitmap: async (b) => ({ tam: b.size, close() {} }),
    VideoDecoder: Decodificador,
    EncodedVideoChunk: class { constructor(o) { Object.assign(this, o); } },
    zavCasca: { disponivel: true, pedir: async (tipo, d) => { area.push(d.texto); return {}; } },
  });
  const tela = ctx.document.getElementById('tela');
  tela.getContext = () => ({ drawImage: (img, x, y) => desenhos.push([img.tam, x, y]) });
  ctx.document.body = { classList: { add() {} } };
  ctx.document.dispatchEvent(new Event('DOMContentLoaded'));
  ws.atual.onopen();
  ws.atual.onmessage({ data: JSON.stringify({ controle: 'pareado', modo }) });
  const receber = async (buf) => { ws.atual.onmessage({ data: new Uint8Array(buf).buffer }); await new Promise((r) => setTimeout(r, 5)); };
  return { ctx, desenhos, enviados, area, decodificadores, receber, ws, tela, estado: () => ctx.document.getElementById('estado').textContent };
}

test('ladrilhos: desenha os que cabem no bloco; depois de "perdeu" só um quadro cheio volta a desenhar', async () => {
  const m = await motor();
  assert.equal(m.ws.atual.url, 'wss://r/v1/rele/tecnico');
  assert.equal(m.estado(), 'conectado (mexer)');
  const bloco = Buffer.alloc(30, 1);
  await m.receber(ladrilhos({ cheio: false, larg: 64, alt: 32, ladrilhos: [{ x: 0, y: 0, ini: 0, tam: 10 }] }, bloco));
  assert.deepEqual(m.desenhos, [], 'quadro parcial antes do primeiro cheio');
  await m.receber(ladrilhos({ cheio: true, larg: 64, alt: 32, ladrilhos: [
    { x: 0, y: 0, ini: 0, tam: 10 }, { x: 32, y: 0, ini: 25, tam: 10 }, { x: 0, y: 16, ini: 10, tam: 20 }] }, bloco));
  assert.deepEqual(m.desenhos, [[10, 0, 0], [20, 0, 16]]);
  assert.deepEqual([m.tela.width, m.tela.height], [64, 32]);
  m.ws.atual.onmessage({ data: JSON.stringify({ controle: 'perdeu' }) });
  await m.receber(ladrilhos({ cheio: false, larg: 64, alt: 32, ladrilhos: [{ x: 5, y: 5, ini: 0, tam: 5 }] }, bloco));
  assert.equal(m.desenhos.length, 2);
  await m.receber(ladrilhos({ cheio: true, larg: 64, alt: 32, ladrilhos: [{ x: 7, y: 7, ini: 0, tam: 5 }] }, bloco));
  assert.deepEqual(m.desenhos.at(-1), [5, 7, 7]);
  // A header running past the message is dropped.
  await m.receber(Buffer.concat([Buffer.from([0x51, 0, 0, 1, 0]), Buffer.from('{}')]));
  assert.equal(m.desenhos.length, 3);
});

test('vídeo: um codec novo reabre o decodificador e espera um quadro-chave', async () => {
  const m = await motor();
  await m.receber(Buffer.from([0x56, 1, 0, 9]));
  await m.receber(Buffer.from([0x56, 1, 1, 9]));
  await m.receber(Buffer.from([0x56, 1, 0, 9]));
  assert.equal(m.decodificadores.length, 1);
  assert.equal(m.decodificadores[0].config, 'vp8');
  assert.deepEqual(m.decodificadores[0].pedacos, ['key', 'delta']);
  await m.receber(Buffer.from([0x56, 2, 0, 9]));
  await m.receber(Buffer.from([0x56, 2, 1, 9]));
  assert.equal(m.decodificadores[0].fechado, true);
  assert.equal(m.decodificadores[1].config, 'vp09.00.10.08');
  assert.deepEqual(m.decodificadores[1].pedacos, ['key']);
  await m.receber(Buffer.from([0x56, 9, 1, 9]));
  assert.equal(m.decodificadores.length, 2, 'codec desconhecido: descartado');
});

test('entrada e área da máquina passam pelas travas', async () => {
  const casos = [
    { nome: 'mexer', modo: 'mexer', entra: true, area: true },
    { nome: 'ver', modo: 'ver', entra: false, area: false },
    { nome: 'chave do teclado desligada', modo: 'mexer', semControle: true, entra: false, area: true },
    { nome: 'chave da área desligada', modo: 'mexer', areaDesligada: true, entra: true, area: false },
    { nome: 'bilhete sem a área', modo: 'mexer', pode: { entrada: true }, entra: true, area: false },
  ];
  for (const c of casos) {
    const m = await motor({ modo: c.modo, pode: c.pode });
    m.ctx.__zavSemControle = !!c.semControle;
    m.ctx.__zavAreaDesligada = !!c.areaDesligada;
    const antes = m.enviados.length;
    assert.equal(m.ctx.zavMotor.mandarEntrada('clicar', { nx: 0.5, ny: 0.5, norm: true, botao: 'esquerdo', aperta: true }), c.entra, c.nome);
    const env = m.enviados.slice(antes);
    assert.equal(env.length, c.entra ? 1 : 0, c.nome);
    if (c.entra) {
      assert.equal(env[0][0], 0x45);
      const e = JSON.parse(Buffer.from(env[0].subarray(1)).toString());
      assert.deepEqual(JSON.parse(e.corpo), { nx: 0.5, ny: 0.5, norm: true, botao: 'esquerdo', aperta: true });
    }
    await m.receber(Buffer.concat([Buffer.from([0x41]), Buffer.from('olá')]));
    assert.deepEqual(m.area, c.area ? ['olá'] : [], c.nome);
  }
  const m = await motor();
  await m.receber(Buffer.concat([Buffer.from([0x41]), Buffer.alloc(262145, 0x61)]));
  assert.deepEqual(m.area, [], 'texto acima do limite');
  // The quality choice goes as one byte, whatever the mode.
  const q = m.ctx.document.getElementById('qualidade');
  q.value = '2';
  q.dispatchEvent(new Event('change'));
  assert.deepEqual([...m.enviados.at(-1)], [0x50, 2]);
  // The relay lowers the mode: "pareado" with "ver" stops input.
  m.ws.atual.onmessage({ data: JSON.stringify({ controle: 'pareado', modo: 'ver' }) });
  assert.equal(m.ctx.zavMotor.mandarEntrada('tecla', { tecla: 65, aperta: true, estendida: false }), false);
});
