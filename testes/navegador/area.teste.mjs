// The page's clipboard gates, with area_sessao.js over a stand-in shell and
// engine: what crosses in each kind of session, the baseline, the focus, the
// switch, and the file messages that are refused.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { carregar } from './paginas/sessao/carregar.mjs';

function montar(o = {}) {
  const pedidos = [], mandados = [], canal = [];
  const ctx = carregar(['area_sessao.js'], {
    setInterval: () => 0, addEventListener() {},
    setTimeout: (f, ms) => { const t = setTimeout(f, ms); t.unref(); return t; },
    zavCasca: {
      disponivel: true, sessao: { pareado: o.pareado ?? true, modo: o.modo ?? 'mexer' }, aoEvento() {},
      pedir: (tipo, dados) => {
        pedidos.push({ tipo, ...dados });
        if (tipo === 'local') return Promise.resolve({ local: { caminho: '/p', itens: [] } });
        return Promise.resolve(dados.acao === 'ler' ? (o.resposta ?? { texto: 'copiado aqui' }) : {});
      },
    },
    zavMotor: {
      mandarArea: (t) => { mandados.push(t); return true; },
      pode: () => o.pode ?? { area: true, arquivos: true },
      arquivos: {
        pronto: () => true, mandarQuadro: async () => {}, aoMensagem: () => () => {},
        mandar: (m) => {
          canal.push(m);
          if (m.op === 'colar_lista') setTimeout(() => ctx.zavAreaSessao.receber({ op: 'colar_lista', id: m.id }), 0);
          return true;
        },
      },
    },
  });
  ctx.document.hasFocus = () => o.foco ?? true;
  ctx.__zavAreaDesligada = o.desligada ?? false;
  return { ctx, pedidos, mandados, canal, ler: () => ctx.zavAreaSessao.ler() };
}

test('texto deste computador: a tabela de sessões e o ponto de partida', async () => {
  const casos = [
    [{}, ['copiado aqui']],
    [{ modo: 'ver' }, []],
    [{ pareado: false }, []],
    [{ pode: { area: false, arquivos: true } }, []],
    [{ desligada: true }, []],
    [{ foco: false }, []],
    [{ resposta: {} }, []],
  ];
  for (const [o, esperado] of casos) {
    const m = montar(o);
    await m.ler();  // the baseline: never sent
    await m.ler();
    assert.deepEqual([...m.mandados], esperado, JSON.stringify(o));
    const leu = m.pedidos.filter((p) => p.tipo === 'area' && p.acao === 'ler').length;
    assert.equal(leu > 0, !(o.modo || o.pareado === false || o.pode || o.desligada), JSON.stringify(o));
  }
  // Switched off and on again: the next read is a new baseline.
  const m = montar();
  await m.ler();
  m.ctx.__zavAreaDesligada = true;
  await m.ler();
  m.ctx.__zavAreaDesligada = false;
  await m.ler();
  assert.deepEqual([...m.mandados], []);
  await m.ler();
  assert.deepEqual([...m.mandados], ['copiado aqui']);
});

test('arquivos: a lista vai à máquina só com a permissão de arquivos; ofertas e puxadas recusadas', async () => {
  const arquivos = [{ caminho: '/home/t/a.txt', nome: 'a.txt', pasta: false, tamanho: 3 }];
  const com = montar({ resposta: { arquivos } });
  await com.ler();
  await com.ler();
  assert.deepEqual(JSON.parse(JSON.stringify(com.canal.map((c) => [c.op, c.itens]))), [['colar_lista', [{ rel: 'a.txt', pasta: false, tamanho: 3, modificado: null }]]]);
  assert.ok(com.canal[0].id >= 0x40000000 && com.canal[0].id < 0x80000000);

  const sem = montar({ resposta: { arquivos }, pode: { area: true, arquivos: false } });
  await sem.ler();
  await sem.ler();
  assert.equal(sem.canal.length, 0);
  assert.equal(sem.ctx.document.getElementById('areaTitulo').textContent, 'Não deu para copiar para a máquina');

  // The machine's offer becomes "virtual" only when files may cross.
  const oferta = { op: 'colar_oferta', id: 0x80000000, itens: [{ rel: 'b.bin', pasta: false, tamanho: 9, caminho: '/m/b.bin' }, { rel: 7 }] };
  for (const [o, virtual] of [[{}, 1], [{ pode: { area: true, arquivos: false } }, 0], [{ desligada: true }, 0], [{ modo: 'ver' }, 0]]) {
    const m = montar(o);
    assert.equal(m.ctx.zavAreaSessao.receber(oferta), true);
    const v = m.pedidos.filter((p) => p.acao === 'virtual');
    assert.equal(v.length, virtual, JSON.stringify(o));
    if (virtual) assert.deepEqual(JSON.parse(JSON.stringify(v[0].itens)), [{ rel: 'b.bin', pasta: false, tamanho: 9, modificado: null }]);
  }

  // A pull of an item that was never offered, and channel messages that are not the clipboard's.
  const m = montar();
  assert.equal(m.ctx.zavAreaSessao.receber({ op: 'puxar', id: 0x80000005, indice: 3 }), true);
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(JSON.parse(JSON.stringify(m.canal)), [{ op: 'erro', id: 0x80000005, erro: 'item desconhecido' }]);
  assert.equal(m.ctx.zavAreaSessao.receber({ op: 'listar', id: 4 }), false);
});
