// The agent end to end on loopback: telvo-id, telvo-rele, the headless agent
// and the program's own session page in chromium as the technician, inside a
// network namespace with only loopback (the relay listens on the build's
// relay address).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as pg from './paginas/sessao/produto.mjs';

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_AGENTE', {
  nome: 'agente: sessões de ponta a ponta dentro de unshare -n',
  desligar: 'TELVO_AGENTE_PONTA',
  faltando: () => (m.pronto() ? '' : 'faltam telvo-id/telvo-rele/telvo-agente-teste (TELVO_BUILD), ca-dev ou /usr/bin/chromium'),
  prazoMs: 900000,
})) {
  const banca = m.montarBancada('telvo-agente-e2e-');
  // Screenshots go to $TELVO_CAPTURAS when set (kept), else the bench's folder.
  const foto = (nome) => join(process.env.TELVO_CAPTURAS || banca.pasta, nome);
  let nav = null;
  before(async () => { nav = await pg.abrirNavegadorProduto(); });
  after(async () => { if (nav) await nav.fechar(); });

  const perto = (c, alvo) => c.every((v, i) => Math.abs(v - alvo[i]) <= 48);
  const fins = (ag) => ag.linhas.filter((l) => l.evento === 'fim').length;
  async function esperarFim(ag, antes, ms = 15000) {
    const ate = Date.now() + ms;
    while (fins(ag) <= antes && Date.now() < ate) await m.esperaMs(100);
    return fins(ag) > antes;
  }
  async function agenteNovo(base, args = [], subir = m.subirAgente) {
    const ag = subir(base, args);
    const ident = await ag.esperar((l) => l.evento === 'id', 10000);
    const chave = await ag.esperar((l) => l.evento === 'chave', 1000);
    assert.ok(ident && chave, 'o agente não registrou: ' + ag.stderr());
    return { ag, id: ident.id, chave: chave.spki };
  }
  // One maker's session up to its outcome at the technician's page.
  async function sessao(a, base, opcoes = {}) {
    const tec = m.parDeChaves();
    const s = await m.pedirSessao(a.id, base, tec, opcoes.modo || 'mexer');
    const pagina = await nav.abrir({ bilhete: s.bilhete, tec, modo: opcoes.modo });
    await pagina.evaluate(() => { window.__chats = []; window.zavMotor.aoChat((t) => window.__chats.push(t)); });
    const r = await pg.esperarPagina(pagina, (x) => x.liberado || /^recusado|^A |^Ninguém|desconectado/.test(x.estado),
      opcoes.prazoMs || 20000);
    return { pagina, r: r || await pg.lerPagina(pagina) };
  }
  const sair = (pagina) => pagina.evaluate(() => window.zavMotor.encerrar());

  test('fabricante: liberado, chat nos dois sentidos com limite, e cada fim devolve o agente à escuta', async () => {
    const a = await agenteNovo(banca.id.base);
    try {
      // 1: released; chat both ways; the technician closes.
      let { pagina, r } = await sessao(a, banca.id.base);
      assert.ok(r.liberado, r.estado + ' / ' + a.ag.stderr().slice(-1500));
      assert.equal(r.estado, 'conectado');
      assert.equal(r.ponto, 'pt on');
      const perg = a.ag.linhas.find((l) => l.evento === 'aceite');
      const ses = await a.ag.esperar((l) => l.evento === 'sessao', 2000);
      assert.match(r.codigo, /^\d{6}$/);
      assert.equal(ses.codigo, r.codigo);
      assert.equal(perg.codigo, r.codigo);
      assert.equal(ses.modo, 'mexer');
      assert.deepEqual(r.pedidos.filter((p) => p.pedido === 'identidade').map((p) => p.acao), ['fixar']);
      const nChat = a.ag.linhas.length;
      // All eight within one turn of the page, well inside the limiter's second.
      await pagina.evaluate(() => { for (let i = 0; i < 8; i++) window.zavMotor.mandarChat('linha ' + i); });
      await m.esperaMs(700);
      const recebidos = a.ag.linhas.slice(nChat).filter((l) => l.evento === 'chat').map((l) => l.texto);
      assert.deepEqual(recebidos, ['linha 0', 'linha 1', 'linha 2', 'linha 3', 'linha 4']);
      a.ag.escrever('oi, técnico');
      assert.ok(await a.ag.esperar((l) => l.evento === 'enviado' && l.ok === true, 3000));
      let viu = false;
      for (let i = 0; i < 30 && !viu; i++, await m.esperaMs(100)) viu = (await pagina.evaluate(() => window.__chats)).includes('oi, técnico');
      assert.ok(viu, 'o chat do agente não chegou');
      let n = fins(a.ag);
      await sair(pagina);
      assert.ok(await esperarFim(a.ag, n), 'o agente não encerrou quando o técnico saiu');
      await pagina.close();

      // 2: the local user ends it through the notice.
      ({ pagina, r } = await sessao(a, banca.id.base));
      assert.ok(r.liberado, 'a segunda sessão não liberou: ' + r.estado);
      n = fins(a.ag);
      a.ag.escrever('encerrar');
      assert.ok(await esperarFim(a.ag, n, 5000), 'o fim local não encerrou');
      const fim = await pg.esperarPagina(pagina, (x) => !x.pareado && x.caixa, 10000);
      assert.ok(fim, 'a página não viu o fim');
      assert.equal(fim.estado, 'sessão encerrada pela máquina');
      assert.equal(fim.caixa.titulo, 'Sessão encerrada');
      await pagina.close();

      // 3: the relay drops.
      ({ pagina, r } = await sessao(a, banca.id.base));
      assert.ok(r.liberado, 'a terceira sessão não liberou: ' + r.estado);
      n = fins(a.ag);
      await banca.rele.parar();
      assert.ok(await esperarFim(a.ag, n), 'a queda do relé não encerrou');
      await pagina.close();
      banca.rele = await m.subirRele();

      // 4: after all that, a further session still works; then the
      // technician's browser tab goes away without leaving (the peer fails).
      ({ pagina, r } = await sessao(a, banca.id.base));
      assert.ok(r.liberado, 'a sessão depois da volta do relé não liberou: ' + r.estado);
      n = fins(a.ag);
      const t0 = Date.now();
      await pagina.close();
      assert.ok(await esperarFim(a.ag, n, 40000), 'a conexão perdida não encerrou');
      console.log(`conexão perdida percebida em ${Date.now() - t0} ms`);
    } finally {
      await a.ag.parar();
    }
  });

  test('fabricante: aviso que nunca confirma encerra depois da carência; recusa; pergunta retirada', async () => {
    const a = await agenteNovo(banca.id.base, ['--aviso', 'nao', '--grace-aviso-ms', '3000']);
    try {
      const { pagina, r } = await sessao(a, banca.id.base);
      assert.ok(r.liberado, r.estado);
      const n = fins(a.ag);
      // Not at once (the page may confirm late), but soon after the grace.
      await m.esperaMs(700);
      assert.equal(fins(a.ag), n);
      assert.ok(await esperarFim(a.ag, n, 8000), 'o aviso morto não encerrou');
      await pagina.close();
    } finally {
      await a.ag.parar();
    }
    const b = await agenteNovo(banca.id.base, ['--aceite', 'recusar']);
    try {
      const { pagina, r } = await sessao(b, banca.id.base);
      assert.ok(!r.liberado);
      assert.equal(r.estado, 'A pessoa recusou o acesso');
      assert.deepEqual(r.caixa, { titulo: 'A pessoa recusou o acesso',
        texto: 'Quem está na máquina não permitiu. A sessão foi encerrada.', codigo: '' });
      await pagina.screenshot({ path: foto('recusado.png') });
      assert.ok(await esperarFim(b.ag, 0), 'a recusa não terminou a tentativa');
      await pagina.close();
    } finally {
      await b.ag.parar();
    }
    const c = await agenteNovo(banca.id.base, ['--aceite', 'aceitar', '--aceite-ms', '60000']);
    try {
      const tec = m.parDeChaves();
      const s = await m.pedirSessao(c.id, banca.id.base, tec);
      const pagina = await nav.abrir({ bilhete: s.bilhete, tec });
      const perg = await c.ag.esperar((l) => l.evento === 'aceite', 20000);
      assert.ok(perg, 'a pergunta não foi feita');
      // The technician waits with the same code the person is asked to compare.
      const espera = await pg.esperarPagina(pagina, (x) => x.caixa && x.caixa.codigo, 5000);
      assert.ok(espera, 'a página não mostrou a espera');
      assert.equal(espera.caixa.titulo, 'Aguardando a pessoa aceitar na máquina…');
      assert.equal(espera.caixa.codigo.replace(' ', ''), perg.codigo);
      await pagina.screenshot({ path: foto('aguardando.png') });
      await sair(pagina);
      assert.ok(await c.ag.esperar((l) => l.evento === 'retirado', 10000), 'a pergunta não foi retirada');
      assert.ok(await esperarFim(c.ag, 0));
      assert.ok(!c.ag.linhas.some((l) => l.evento === 'sessao'), 'uma resposta tardia liberou a sessão');
      await pagina.close();
    } finally {
      await c.ag.parar();
    }
  });

  test('fabricante: a sessão acaba sozinha no fim do olá', async () => {
    const pasta2 = mkdtempSync(join(tmpdir(), 'telvo-agente-fim-'));
    const curto = await m.subirID(pasta2, { duracao_sessao: 8 });
    const a = await agenteNovo(curto.base);
    try {
      const t0 = Date.now();
      const { pagina, r } = await sessao(a, curto.base);
      assert.ok(r.liberado, r.estado);
      assert.ok(await esperarFim(a.ag, 0, 15000), 'o fim do olá não encerrou');
      assert.ok(Date.now() - t0 >= 5000, 'encerrou cedo demais');
      await pagina.close();
    } finally {
      await a.ag.parar();
      await curto.parar();
      rmSync(pasta2, { recursive: true, force: true });
    }
  });

  test('fabricante: a tela chega à página; o mouse e o teclado do técnico chegam à máquina', async (t) => {
    if (!m.temMesa()) return t.skip('sem DISPLAY, zav-video ou telvo_gravador_x');
    const grav = m.subirGravador();
    let b = null;
    try {
      const tela = await grav.esperar((l) => l.evento === 'pronto', 5000);
      assert.ok(tela, 'o gravador não abriu: ' + grav.stderr());
      b = await agenteNovo(banca.id.base, [], m.subirAgenteComMesa);
      const { pagina, r } = await sessao(b, banca.id.base);
      assert.ok(r.liberado, r.estado + ' / ' + b.ag.stderr().slice(-1500));

      // The monitor list reaches the page, with the screen the client sees.
      let mon = null;
      for (let i = 0; i < 80 && !mon; i++, await m.esperaMs(100)) mon = await pagina.evaluate(() => window.zavMotor.monitores());
      assert.ok(mon, 'a lista de monitores não chegou');
      const principal = mon.lista.find((x) => x.principal);
      assert.deepEqual([principal.l, principal.a], [tela.l, tela.a]);

      // The picture: frames decode and show the window the client painted
      // (magenta, with a green block in the middle).
      let img = null;
      for (let i = 0; i < 100; i++) {
        img = await pg.imagem(pagina, [[0.1, 0.1], [0.4, 0.6], [0.9, 0.85]]);
        if (img.largura > 0 && img.cores.length) {
          const [fundo, meio] = img.cores;
          if (perto(fundo, [192, 32, 128]) && perto(meio, [32, 192, 64])) break;
        }
        await m.esperaMs(100);
      }
      assert.ok(img.largura > 0, 'nenhum quadro: ' + JSON.stringify(img) + ' / ' + b.ag.stderr().slice(-1500));
      assert.deepEqual([img.largura, img.altura], [tela.l, tela.a]);
      assert.ok(perto(img.cores[0], [192, 32, 128]) && perto(img.cores[1], [32, 192, 64]) && perto(img.cores[2], [192, 32, 128]),
        'a imagem não mostra a janela pintada: ' + JSON.stringify(img.cores));
      await pagina.screenshot({ path: foto('conectado.png') });

      // A click on the picture at a pixel of the machine's screen and a word
      // typed into the window reach the recording client.
      const desde = grav.linhas.length;
      const x = Math.floor(tela.l / 4), y = Math.floor(tela.a * 3 / 4);
      const { cx, cy, esc } = await pg.pontoNoVideo(pagina, x, y);
      await pagina.mouse.move(cx, cy);
      await m.esperaMs(50);
      await pagina.mouse.down();
      await pagina.mouse.up();
      await pagina.keyboard.type('telvo', { delay: 30 });
      await pg.conferirCliqueEDigitacao(grav, desde, { x, y, esc }, 'telvo');
      await sair(pagina);
      await pagina.close();
    } finally {
      if (b) await b.ag.parar();
      grav.p.stdin.end();
      await grav.parar();
    }
  });
}
