// The recording's page side (ui_gravacao.js) in a node context with a
// stand-in media recorder, shell and engine: slices cut in numbered parts,
// the machine told before and after, and what a failure or a refusal does.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { carregar } from './paginas/sessao/carregar.mjs';

const esperar = () => new Promise((r) => setTimeout(r, 20));

function pagina({ avisa = true, pedaco = null, abrir = { corpo: { nome: 'sessao.webm' } } } = {}) {
  const pedidos = [], avisos = [], gravando = [];
  let gravador = null;
  class Gravador {
    static isTypeSupported(t) { return t === 'video/webm;codecs=vp8'; }
    constructor(stream, o) { this.o = o; this.state = 'inactive'; gravador = this; }
    start(ms) { this.fatia = ms; this.state = 'recording'; }
    stop() { this.state = 'inactive'; setTimeout(() => this.onstop(), 5); }
  }
  const ctx = carregar(['ui_gravacao.js'], {
    MediaRecorder: Gravador,
    zavBarra: {
      aviso: (t) => avisos.push(t), pareado: () => true,
      motor: (n) => (n === 'avisarGravando' ? (sim) => { gravando.push(sim); return avisa; } : null),
    },
    zavCasca: {
      disponivel: true,
      pedir: async (tipo, d) => {
        pedidos.push({ ...d, tam: d.mensagem ? Buffer.from(d.mensagem, 'base64').length : undefined, mensagem: undefined });
        if (d.acao === 'abrir') return abrir;
        if (d.acao === 'pedaco' && pedaco) return pedaco(d);
        return { corpo: {} };
      },
    },
    __zav: { maquina: 'PC 1' },
  });
  const tela = ctx.document.getElementById('tela');
  tela.captureStream = () => ({ fluxo: true });
  ctx.document.getElementById('video').hidden = true;
  const clicar = async () => { ctx.document.getElementById('btGravar').dispatchEvent(new Event('click')); await esperar(); };
  const fatia = async (n) => { gravador.ondataavailable({ data: new Blob([new Uint8Array(n)]) }); await esperar(); };
  return { ctx, pedidos, avisos, gravando, clicar, fatia, gravador: () => gravador };
}

test('uma fatia de 1,5 MB vai em três partes numeradas; parar avisa a máquina e fecha o arquivo', async () => {
  const p = pagina();
  await p.clicar();
  assert.deepEqual(p.pedidos[0], { acao: 'abrir', rotulo: 'PC 1', tam: undefined, mensagem: undefined });
  assert.deepEqual(p.gravando, [true]);
  assert.equal(p.gravador().o.mimeType, 'video/webm;codecs=vp8');
  assert.equal(p.gravador().o.videoBitsPerSecond, 4000000);
  assert.equal(p.gravador().fatia, 1000);
  assert.equal(p.ctx.document.getElementById('sbGravando').hidden, false);
  await p.fatia(1500000);
  await p.fatia(100);
  assert.deepEqual(p.pedidos.slice(1).map((x) => [x.numero, x.tam]), [[1, 524288], [2, 524288], [3, 451424], [4, 100]]);
  await p.clicar();
  await esperar();
  assert.deepEqual(p.gravando, [true, false]);
  assert.equal(p.pedidos.at(-1).acao, 'fechar');
  assert.equal(p.avisos.at(-1), 'Gravação salva neste computador: sessao.webm.');
  assert.equal(p.ctx.document.getElementById('sbGravando').hidden, true);
});

test('uma parte recusada para a gravação, e o que foi escrito fica fechado', async () => {
  const p = pagina({ pedaco: (d) => { if (d.numero === 2) throw new Error('pedaço fora de ordem (veio 2, esperava 3)'); return { corpo: {} }; } });
  await p.clicar();
  await p.fatia(600000);
  await esperar();
  assert.ok(p.avisos.includes('A gravação parou: pedaço fora de ordem (veio 2, esperava 3)'));
  assert.deepEqual(p.gravando, [true, false]);
  assert.equal(p.pedidos.at(-1).acao, 'fechar');
  assert.ok(!p.avisos.some((a) => a.startsWith('Gravação salva')));
});

test('sem avisar a máquina não grava; cancelar o diálogo não faz nada', async () => {
  const p = pagina({ avisa: false });
  await p.clicar();
  assert.equal(p.pedidos.at(-1).acao, 'descartar');
  assert.equal(p.avisos.at(-1), 'Não consegui avisar a máquina: a gravação não começou.');
  assert.equal(p.gravador(), null);
  const c = pagina({ abrir: { corpo: { cancelado: true } } });
  await c.clicar();
  assert.deepEqual([c.pedidos.length, c.gravando, c.avisos], [1, [], []]);
});
