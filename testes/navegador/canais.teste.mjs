// The session page's channels: the control-message table both ways, the
// gates on input and clipboard, the chat limit and the file channel's
// back-pressure, with the page's own scripts over stand-in data channels.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { carregar } from './paginas/sessao/carregar.mjs';

function canalFalso() {
  const c = new EventTarget();
  Object.assign(c, { readyState: 'open', bufferedAmount: 0, enviados: [], send(d) { this.enviados.push(d); } });
  return c;
}

// A session's channels in a fresh page context. o: {mexer, pode, confiavel, liberado}
function montar(o = {}) {
  const pedidos = [];
  const ctx = carregar(['estrada_puras.js', 'canais.js'], {
    zavCasca: { disponivel: true, pedir: (tipo, dados) => { pedidos.push({ tipo, ...dados }); return Promise.resolve({}); } },
  });
  const S = { mexer: o.mexer ?? true, pode: o.pode ?? { area: true, arquivos: true, audio: true },
    confiavel: o.confiavel ?? true, liberado: o.liberado ?? true, liberadoEm: 0,
    canal: { entrada: canalFalso(), controle: canalFalso(), arquivos: canalFalso() } };
  const ganchos = { aceites: [], cpaces: [], fechou: 0 };
  const canais = ctx.zavCanais.novo(S, {
    aceite: (m) => ganchos.aceites.push(m.estado), cpace: (m) => ganchos.cpaces.push(m.tipo), aoCanalFechado: () => ganchos.fechou++,
  });
  const eventos = [];
  for (const n of ['zav-monitores', 'zav-cursor', 'zav-atividade', 'zav-acao-resultado', 'zav-audio', 'zav-tela-segura']) {
    ctx.document.addEventListener(n, (e) => eventos.push([n, JSON.parse(JSON.stringify(e.detail))]));
  }
  const chegar = (m) => S.canal.controle.onmessage({ data: typeof m === 'string' || m instanceof ArrayBuffer ? m : JSON.stringify(m) });
  const saidas = () => S.canal.controle.enviados.map((t) => JSON.parse(t));
  return { ctx, S, canais, ganchos, eventos, pedidos, chegar, saidas };
}

test('controle, recebendo: a tabela de mensagens depois da confiança', async () => {
  const m = montar();
  const chat = [];
  m.canais.aoChat((t) => chat.push(t));
  const casos = [
    [{ tipo: 'monitores', monitores: Array.from({ length: 20 }, (_, n) => ({ n })), monitor: 1, todos: true },
      [['zav-monitores', { lista: Array.from({ length: 16 }, (_, n) => ({ n })), atual: '1', todos: true }]]],
    [{ tipo: 'cursor', nx: 0.5, ny: 0.25, visivel: true }, [['zav-cursor', { nx: 0.5, ny: 0.25, visivel: true }]]],
    [{ tipo: 'cursor', nx: 1.2, ny: 0.5, visivel: true }, []],
    [{ tipo: 'cursor', nx: 0.5, ny: 0.5, visivel: 'sim' }, []],
    [{ tipo: 'atividade', disco: 10, rede: 20 }, [['zav-atividade', { disco: 10, rede: 20 }]]],
    [{ tipo: 'atividade', disco: 'x', rede: 20 }, []],
    [{ tipo: 'acao_resultado', acao: 'travar', ok: false, erro: 'e'.repeat(300) },
      [['zav-acao-resultado', { acao: 'travar', ok: false, erro: 'e'.repeat(200) }]]],
    [{ tipo: 'acao_resultado', acao: 'formatar', ok: true }, []],
    [{ tipo: 'audio', ligado: false, erro: 'sem permissao de audio' },
      [['zav-audio', { pode: true, trilha: false, ligado: false, erro: 'esta sessão foi aberta sem a permissão de áudio' }]]],
    [{ tipo: 'audio', ligado: false, erro: 'o audio parou' }, [['zav-audio', { pode: true, trilha: false, ligado: false, erro: 'o audio parou' }]]],
    [{ tipo: 'tela_segura', disponivel: false }, [['zav-tela-segura', { disponivel: false }]]],
    [{ tipo: 'tela_segura', disponivel: 0 }, []],
    [{ tipo: 'desconhecido' }, []],
    ['não é json', []],
    [JSON.stringify({ tipo: 'chat', texto: 'x'.repeat(262145) }), []],
  ];
  for (const [msg, esperado] of casos) {
    m.eventos.length = 0;
    m.chegar(msg);
    assert.deepEqual(m.eventos, esperado, typeof msg === 'string' ? msg.slice(0, 40) : JSON.stringify(msg).slice(0, 80));
  }
  // Binary text counts when it is strict UTF-8.
  m.chegar(new TextEncoder().encode(JSON.stringify({ tipo: 'tela_segura', disponivel: true })).buffer);
  m.chegar(new Uint8Array([0x7b, 0xff, 0x7d]).buffer);
  assert.deepEqual(m.eventos, [['zav-tela-segura', { disponivel: true }]]);

  // Echoes: one we did not send goes back once, unchanged.
  m.chegar({ tipo: 'eco', t: 12345 });
  assert.deepEqual(m.saidas(), [{ tipo: 'eco', t: 12345 }]);
  // Chat: cut to 2,000, at most 5 a second.
  for (let i = 0; i < 7; i++) m.chegar({ tipo: 'chat', texto: i === 0 ? 'y'.repeat(2500) : 'oi ' + i });
  m.chegar({ tipo: 'chat', texto: '' });
  assert.equal(chat.length, 5);
  assert.equal(chat[0].length, 2000);
  // Measurements are kept for the panel, bad ones dropped.
  m.chegar({ tipo: 'medida', codec: 'VP8', qs: 0, kbps: 0 });
  m.chegar({ tipo: 'medida', codec: 'VP8', qs: 5000, kbps: 0 });
});

test('controle antes da confiança: só o aceite e a troca de senha passam; o estado da máquina espera a confiança', () => {
  const m = montar({ confiavel: false, liberado: false });
  const chat = [];
  m.canais.aoChat((t) => chat.push(t));
  m.chegar({ tipo: 'aceite', estado: 'aguardando' });
  m.chegar({ tipo: 'aceite', estado: 'x'.repeat(17) });
  m.chegar({ tipo: 'cpace_msg', msg: 'abc' });
  m.chegar({ tipo: 'chat', texto: 'cedo' });
  m.chegar({ tipo: 'tela_segura', disponivel: false });
  m.chegar({ tipo: 'eco', t: 1 });
  assert.deepEqual(m.ganchos.aceites, ['aguardando']);
  assert.deepEqual(m.ganchos.cpaces, ['cpace_msg']);
  assert.deepEqual(chat, []);
  assert.deepEqual(m.eventos, []);
  assert.deepEqual(m.saidas(), []);
  assert.equal(m.canais.mandarChat('oi'), false);
  assert.equal(m.canais.mandarEntrada('mover', { nx: 0, ny: 0, norm: true }), false);
  // The last monitor map and curtain state are read once trusted; the chat
  // and the echo stay dropped.
  m.chegar({ tipo: 'monitores', monitores: [{ n: 0 }], monitor: '0', todos: true });
  m.chegar({ tipo: 'monitores', monitores: [{ n: 0 }, { n: 1 }], monitor: '0', todos: true });
  m.S.confiavel = true;
  m.canais.confiou();
  m.canais.confiou();
  assert.deepEqual(m.eventos.map((e) => e[0]), ['zav-tela-segura', 'zav-monitores']);
  assert.deepEqual(m.eventos[1][1].lista, [{ n: 0 }, { n: 1 }]);
  assert.deepEqual(chat, []);
  m.S.canal.controle.onclose();
  assert.equal(m.ganchos.fechou, 1);
});

test('área da máquina: só em "mexer", com a permissão e com a chave ligada', async () => {
  const casos = [
    [{}, false, 1], [{ mexer: false }, false, 0], [{ pode: {} }, false, 0], [{}, true, 0],
  ];
  for (const [o, desligada, esperado] of casos) {
    const m = montar(o);
    m.ctx.__zavAreaDesligada = desligada;
    m.chegar({ tipo: 'area', texto: 'da máquina' });
    m.chegar({ tipo: 'area', texto: '' });
    m.chegar({ tipo: 'area', texto: 'z'.repeat(262145) });
    assert.equal(m.pedidos.length, esperado, JSON.stringify(o) + desligada);
    if (esperado) assert.deepEqual(m.pedidos[0], { tipo: 'area', acao: 'gravar', texto: 'da máquina' });
  }
});

test('enviando: chat 5 por segundo, entrada e área com as suas travas', () => {
  const m = montar();
  const resultados = Array.from({ length: 6 }, (_, i) => m.canais.mandarChat('linha ' + i));
  assert.deepEqual(resultados, [true, true, true, true, true, false]);
  assert.equal(m.canais.mandarChat(''), false);
  assert.equal(m.canais.mandarEntrada('clicar', { nx: 0.5, ny: 0.5, norm: true, botao: 'esquerdo', aperta: true }), true);
  m.ctx.__zavSemControle = true;
  assert.equal(m.canais.mandarEntrada('tecla', { tecla: 65, aperta: true }), false);
  assert.equal(m.canais.mandarEntrada('acao', { nome: 'travar' }), true);
  m.ctx.__zavSemControle = false;
  assert.equal(m.S.canal.entrada.enviados.length, 2);
  assert.deepEqual(JSON.parse(m.S.canal.entrada.enviados[0]),
    { tipo: 'clicar', corpo: JSON.stringify({ nx: 0.5, ny: 0.5, norm: true, botao: 'esquerdo', aperta: true }) });
  assert.equal(m.canais.mandarArea('texto'), true);
  assert.equal(m.canais.mandarArea('z'.repeat(262145)), false);

  const ver = montar({ mexer: false });
  assert.equal(ver.canais.mandarEntrada('mover', { nx: 0, ny: 0, norm: true }), false);
  assert.equal(ver.canais.mandarArea('texto'), false);
  assert.equal(ver.S.canal.entrada.enviados.length, 0);
  assert.equal(ver.canais.arquivos.pronto(), false);
  ver.canais.parar();
  m.canais.parar();
});

test('arquivos: quadro com id de 4 bytes, e espera quando o canal está cheio', async () => {
  const m = montar();
  const c = m.S.canal.arquivos;
  await m.canais.arquivos.mandarQuadro(0x01020304, new Uint8Array([9, 8]));
  assert.deepEqual([...c.enviados[0]], [1, 2, 3, 4, 9, 8]);
  c.bufferedAmount = 2 * 1048576;
  let foi = false;
  const p = m.canais.arquivos.mandarQuadro(7, new Uint8Array([1])).then(() => { foi = true; });
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(foi, false);
  c.bufferedAmount = 100;
  c.dispatchEvent(new Event('bufferedamountlow'));
  await p;
  assert.equal(c.enviados.length, 2);
  c.bufferedAmount = 2 * 1048576;
  const falha = m.canais.arquivos.mandarQuadro(8, new Uint8Array([1]));
  c.readyState = 'closed';
  c.dispatchEvent(new Event('close'));
  await assert.rejects(falha, /canal de arquivos fechado/);
  m.canais.parar();
});

test('arquivos: cada leitor ouve todas as mensagens, até sair; um leitor de antes da sessão continua', () => {
  const m = montar();
  const antes = [], janela = [], outro = [];
  const S = m.S;
  // Added on the engine's stand-in before the channels existed.
  m.ctx.zavCanais.semArquivos(S).aoMensagem((x) => antes.push(x.id));
  const canais = m.ctx.zavCanais.novo(S, { aceite: () => {}, cpace: () => {}, aoCanalFechado: () => {} });
  canais.arquivos.aoMensagem((x) => janela.push(x.id));
  const sair = canais.arquivos.aoMensagem((x) => outro.push(x.id));
  const quadro = new Uint8Array([0, 0, 0, 9, 1, 2]).buffer;
  S.canal.arquivos.onmessage({ data: JSON.stringify({ op: 'fim', id: 3 }) });
  S.canal.arquivos.onmessage({ data: quadro });
  sair();
  S.canal.arquivos.onmessage({ data: JSON.stringify({ op: 'fim', id: 4 }) });
  assert.deepEqual([antes, janela, outro], [[3, 9, 4], [3, 9, 4], [3, 9]]);
  canais.parar();
  m.canais.parar();
});
