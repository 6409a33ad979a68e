// The session bar of the program's session page against the real agent (with
// its desktop services on $DISPLAY and the recording X client painting the
// screen), relay and ID server, inside a network namespace with only
// loopback. Every control is clicked as the technician would; what leaves the
// page is read from its data channels.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as pg from './paginas/sessao/produto.mjs';

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_BARRA', {
  nome: 'barra da sessão: controles contra o agente real dentro de unshare -n',
  desligar: 'TELVO_AGENTE_PONTA',
  faltando: () => (!m.pronto() ? 'faltam telvo-id/telvo-rele/telvo-agente-teste (TELVO_BUILD), ca-dev ou /usr/bin/chromium'
    : !m.temMesa() ? 'sem DISPLAY, zav-video ou telvo_gravador_x' : ''),
  prazoMs: 600000,
})) {
  const banca = m.montarBancada('telvo-barra-e2e-');
  const foto = (nome) => join(process.env.TELVO_CAPTURAS || banca.pasta, nome);
  let nav = null, ag = null, grav = null, tela = null, id = '';
  before(async () => {
    grav = m.subirGravador();
    tela = await grav.esperar((l) => l.evento === 'pronto', 5000);
    assert.ok(tela, 'o gravador não abriu: ' + grav.stderr());
    nav = await pg.abrirNavegadorProduto();
    // An agent that believes it runs in a Wayland session has no privacy
    // curtain: the bar's refused switch is shown with that reason. Session
    // actions go to a system bus this bench does not have.
    process.env.WAYLAND_DISPLAY = 'wayland-teste';
    try {
      ({ ag, id } = await m.agenteRegistrado(banca.id.base, m.subirAgenteComMesa));
    } finally {
      delete process.env.WAYLAND_DISPLAY;
    }
  });
  after(async () => {
    if (ag) await ag.parar();
    if (nav) await nav.fechar();
    if (grav) { grav.p.stdin.end(); await grav.parar(); }
  });

  const fins = () => ag.linhas.filter((l) => l.evento === 'fim').length;
  async function depoisDoFim(antes) {
    for (let i = 0; i < 150 && fins() <= antes; i++) await m.esperaMs(100);
  }
  // Ends the session through the engine and waits for the agent to see it;
  // after each test, whatever a failure left open.
  const abertas = new Set();
  async function sairDa(p) {
    abertas.delete(p);
    const n = fins();
    const pareado = await p.evaluate(() => { const r = window.zavMotor.estaPareado(); window.zavMotor.encerrar(); return r; }).catch(() => false);
    if (pareado) await depoisDoFim(n);
    await p.close().catch(() => {});
  }
  afterEach(async () => { for (const p of [...abertas]) await sairDa(p); });
  async function abrir(o = {}) {
    const tec = m.parDeChaves();
    const s = await m.pedirSessao(id, banca.id.base, tec, o.modo || 'mexer', o.pode);
    const pagina = await nav.abrir({ bilhete: s.bilhete, tec, espiar: true, ...o });
    abertas.add(pagina);
    const r = await pg.esperarPagina(pagina, (x) => x.liberado || x.ponto.includes('mau'), 20000);
    assert.ok(r && r.liberado, 'a sessão não liberou: ' + (r && r.estado) + ' / ' + ag.stderr().slice(-1500));
    // Every notice the bar shows, in order.
    await pagina.evaluate(() => {
      const a = document.getElementById('aviso');
      window.__avisos = [];
      new MutationObserver(() => window.__avisos.push(a.textContent)).observe(a, { childList: true, characterData: true, subtree: true });
    });
    // The picture has arrived (size known).
    for (let i = 0; i < 100; i++) {
      if (await pagina.evaluate(() => document.getElementById('video').videoWidth > 0)) break;
      await m.esperaMs(100);
    }
    return pagina;
  }
  // What the page sent since the mark: control messages parsed, input
  // messages with their body parsed.
  const marcar = (p) => p.evaluate(() => window.__saidas.length);
  async function saidas(p, desde) {
    const l = await p.evaluate((n) => window.__saidas.slice(n), desde);
    return l.map((x) => {
      const j = JSON.parse(x.dados);
      if (x.canal === 'entrada') return { canal: 'entrada', tipo: j.tipo, corpo: JSON.parse(j.corpo) };
      return { canal: x.canal, ...j };
    }).filter((x) => x.tipo !== 'eco');
  }
  // What the bar sent: without the engine's own pointer moves (the mouse
  // leaving the picture for a menu sends the edge position).
  const daBarra = async (p, desde) => (await saidas(p, desde)).filter((x) => x.tipo !== 'mover');
  const texto = (p, id) => p.evaluate((i) => document.getElementById(i).textContent, id);
  const avisos = (p) => p.evaluate(() => window.__avisos.slice());
  const visivel = (p, id) => p.evaluate((i) => { const e = document.getElementById(i); return !!e && !e.hidden; }, id);
  const atributo = (p, id, a) => p.evaluate(([i, n]) => document.getElementById(i).getAttribute(n), [id, a]);
  // Waits for a notice shown after the `desde`-th one; answers it or the last.
  async function esperarAviso(p, esperado, ms = 8000, desde = 0) {
    let l = [];
    for (const ate = Date.now() + ms; Date.now() < ate; await m.esperaMs(50)) {
      l = (await avisos(p)).slice(desde);
      if (l.includes(esperado)) return esperado;
    }
    return l.at(-1) || '';
  }
  // Menu entries that cannot act stay clickable (aria-disabled) to say why.
  async function clicar(p, ...ids) {
    for (const i of ids) await p.click('#' + i, { force: /^ma[A-Z]/.test(i) });
  }

  test('cada controle faz o que diz e manda o que deve', async () => {
    const p = await abrir({ maquina: 'PC do Sotão/1' });
    // [what the technician does, the notice, what must leave the page, a check of the bar]
    const tabela = [
      [['btTela', 'mtOriginal'], 'Tamanho original (role para ver o resto).', [], async () => {
        const r = await p.evaluate(() => { const v = document.getElementById('video'); return [v.style.width, v.videoWidth / devicePixelRatio]; });
        assert.equal(r[0], r[1] + 'px');
      }],
      [['btTela', 'mtJanela'], 'Ajustada à janela.', [], async () => {
        assert.equal(await p.evaluate(() => document.getElementById('video').style.width), '');
      }],
      [['btTela', 'mtQ2'], null, [{ canal: 'controle', tipo: 'preset', valor: 2 }], async () => {
        assert.equal(await atributo(p, 'mtQ2', 'aria-checked'), 'true');
      }],
      [['btTela', 'mtQ1'], null, [{ canal: 'controle', tipo: 'preset', valor: 1 }]],
      [['btTela', 'mtQ0'], null, [{ canal: 'controle', tipo: 'preset', valor: 0 }]],
      [['btTela', 'mtCursor'], 'Cursor da máquina escondido.', []],
      [['btTela', 'mtCursor'], 'Mostrando o cursor da máquina.', []],
      [['btDisco'], null, [{ canal: 'controle', tipo: 'atividade', ligar: false }], async () => {
        assert.equal(await atributo(p, 'btRede', 'title'), 'Disco e rede desligados (clique para ligar)');
      }],
      [['btRede'], null, [{ canal: 'controle', tipo: 'atividade', ligar: true }]],
      [['btTeclado'], 'Teclado e mouse desligados: agora você só vê.', [], async () => {
        assert.deepEqual(await p.evaluate(() => [window.__zavSemControle, window.zavMotor.mandarEntrada('tecla', { tecla: 65, aperta: true })]), [true, false]);
      }],
      [['btTeclado'], 'Você voltou a controlar a máquina.', []],
      [['btArea'], 'Copiar e colar desligado: nada passa pela área de transferência.', [], async () => {
        assert.equal(await p.evaluate(() => window.__zavAreaDesligada), true);
      }],
      [['btArea'], 'Copiar e colar ligado.', []],
      [['btSeguir'], 'Seguindo o cursor da máquina: a imagem anda junto com ele.', [], async () => {
        assert.equal(await atributo(p, 'mtOriginal', 'aria-checked'), 'true');
      }],
      [['btSeguir'], 'Parou de seguir o cursor da máquina.', [], async () => {
        assert.equal(await atributo(p, 'mtJanela', 'aria-checked'), 'true');
      }],
      [['btAcoes', 'maCtrlAltDel'], 'Ctrl+Alt+Del pedido à máquina.', [{ canal: 'entrada', tipo: 'acao_ctrlaltdel', corpo: {} }]],
      // Confirmations answered "Cancelar": nothing leaves.
      [['btAcoes', 'maTravar', 'confNao'], null, []],
      [['btBloquearEntrada', 'confNao'], null, []],
      [['btAcoes', 'maTrocar', 'confSim'], 'Pedido enviado: a máquina vai para a tela de usuário.',
        [{ canal: 'entrada', tipo: 'acao_trocar_usuario', corpo: {} }]],
    ];
    for (const [cliques, avisoEsperado, esperado, conferir] of tabela) {
      const n = await marcar(p), k = (await avisos(p)).length;
      await clicar(p, ...cliques);
      if (avisoEsperado) assert.equal(await esperarAviso(p, avisoEsperado, 8000, k), avisoEsperado, cliques.join(' > '));
      await m.esperaMs(150);
      assert.deepEqual(await daBarra(p, n), esperado, cliques.join(' > '));
      if (conferir) await conferir();
    }
    // This session has no file permission: the file window's button stays off, and says why.
    assert.deepEqual(await p.evaluate(() => [document.getElementById('btArquivos').disabled, document.getElementById('btArquivos').title]),
      [true, 'Transferir arquivos: só em sessão de controlar, depois que a máquina liberar']);
    // The agent answers what it cannot do here: the notice tells it.
    const ctrlAltDel = 'Ctrl+Alt+Del: Ctrl+Alt+Del indisponível neste modo';
    assert.equal(await esperarAviso(p, ctrlAltDel), ctrlAltDel);
    let trocar = '';
    for (let i = 0; i < 160 && !trocar; i++, await m.esperaMs(50)) {
      trocar = (await avisos(p)).find((a) => a.startsWith('Trocar de usuário: ')) || '';
    }
    assert.match(trocar, /^Trocar de usuário: .+/, 'a recusa da troca de usuário não apareceu');

    // The confirmation: the question, "Cancelar" focused, Tab only between
    // the two buttons, Escape cancels.
    await clicar(p, 'btAcoes', 'maTrocar');
    assert.equal(await texto(p, 'confPergunta'), 'Levar a máquina para a tela de escolher o usuário? Nada do que está aberto fecha; quem estava nela volta com a senha.');
    assert.deepEqual(await p.evaluate(() => [document.activeElement.id, document.getElementById('confSim').textContent]), ['confNao', 'Trocar de usuário']);
    await p.keyboard.press('Tab');
    await p.keyboard.press('Tab');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'confNao');
    const nEsc = await marcar(p);
    await p.keyboard.press('Escape');
    assert.equal(await visivel(p, 'confirmacao'), false);
    assert.deepEqual(await daBarra(p, nEsc), []);

    // Monitors: one screen here, so no group; a map of three with "todos"
    // gives four buttons, "Todos" sending 255.
    assert.equal(await visivel(p, 'sbMonitores'), false);
    await clicar(p, 'btMonitor');
    assert.equal(await texto(p, 'notaMonitor'), 'Mostrando o monitor principal.');
    await clicar(p, 'btMonitor');
    await p.evaluate(() => document.dispatchEvent(new CustomEvent('zav-monitores', { detail: { lista: [
      { n: 0, x: 0, y: 0, l: 1920, a: 1080, principal: true }, { n: 1, x: 1920, y: 0, l: 1280, a: 1024 },
      { n: 2, x: -1280, y: 0, l: 1280, a: 720 }], atual: '1', todos: true } })));
    const botoes = await p.evaluate(() => [...document.querySelectorAll('#sbMonitores button')].map((b) =>
      [b.textContent, b.value, b.getAttribute('aria-pressed'), b.title]));
    assert.deepEqual(botoes, [['1', '0', 'false', 'Mostrar o monitor 1 (o principal)'], ['2', '1', 'true', 'Mostrar o monitor 2'],
      ['3', '2', 'false', 'Mostrar o monitor 3'], ['Todos', '255', 'false', 'Mostrar todos os monitores']]);
    let n = await marcar(p);
    await p.click('#sbMonitores button:last-child');
    await m.esperaMs(150);
    assert.deepEqual(await daBarra(p, n), [{ canal: 'controle', tipo: 'monitor', valor: 255 }]);

    // Activity lights from the machine's figures.
    await p.evaluate(() => document.dispatchEvent(new CustomEvent('zav-atividade', { detail: { disco: 70000, rede: 2202010 } })));
    assert.deepEqual(await p.evaluate(() => ['btDisco', 'btRede'].map((i) => [document.getElementById(i).classList.contains('aceso'), document.getElementById(i).title])),
      [[true, 'Disco da máquina: 68 KB/s (clique para desligar disco e rede)'], [true, 'Rede da máquina: 2.1 MB/s (clique para desligar disco e rede)']]);

    // Drawing: the mouse draws and does not reach the machine.
    await clicar(p, 'btDesenhar');
    assert.equal(await esperarAviso(p, 'Desenhando: o mouse agora desenha e não mexe na máquina.'), 'Desenhando: o mouse agora desenha e não mexe na máquina.');
    const q = await p.evaluate(() => { const r = document.getElementById('camadaDesenho').getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
    assert.ok(q.w > 100 && q.h > 100, 'a camada do desenho não cobre a imagem: ' + JSON.stringify(q));
    n = await marcar(p);
    await p.mouse.move(q.x + q.w * 0.25, q.y + q.h * 0.25);
    await p.mouse.down();
    for (let i = 1; i <= 10; i++) await p.mouse.move(q.x + q.w * (0.25 + i * 0.02), q.y + q.h * 0.25);
    await p.mouse.up();
    await p.click('#dsFerramentas [data-ferramenta="seta"]');
    await p.click('#dsCores [data-cor="#2f6fd6"]');
    await p.mouse.move(q.x + q.w * 0.5, q.y + q.h * 0.5);
    await p.mouse.down();
    await p.mouse.move(q.x + q.w * 0.6, q.y + q.h * 0.7, { steps: 4 });
    await p.mouse.up();
    await m.esperaMs(150);
    await p.screenshot({ path: foto('barra-desenho.png') });
    await clicar(p, 'dsDesfazer', 'dsLimpar', 'dsParar');
    await m.esperaMs(150);
    const todas = await saidas(p, n);
    const dentro = (x) => x.corpo.nx > 0 && x.corpo.nx < 1 && x.corpo.ny > 0 && x.corpo.ny < 1;
    assert.ok(!todas.some((x) => x.canal === 'entrada' && (x.tipo !== 'mover' || dentro(x))), 'o mouse do desenho chegou à máquina: ' + JSON.stringify(todas));
    const des = todas.filter((x) => x.canal !== 'entrada');
    assert.deepEqual(des.map((x) => [x.tipo, x.acao, x.forma, x.cor]), [['desenho', 'traco', 'lapis', '#e5484d'],
      ['desenho', 'traco', 'seta', '#2f6fd6'], ['desenho', 'desfazer', undefined, undefined], ['desenho', 'limpar', undefined, undefined],
      ['desenho', 'fechar', undefined, undefined]]);
    assert.equal(des[0].pontos.length, 11);
    assert.deepEqual(des[0].pontos[0], [0.25, 0.25]);
    assert.deepEqual(des[1].pontos, [[0.5, 0.5], [0.6, 0.7]]);

    // Capture: a PNG of the remote screen, named after the machine.
    const [baixado] = await Promise.all([p.waitForEvent('download'), clicar(p, 'btCaptura')]);
    assert.match(baixado.suggestedFilename(), /^captura-PC-do-Sot-o-1-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.png$/);
    const png = readFileSync(await baixado.path());
    assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [tela.l, tela.a]);
    const cores = await p.evaluate(async (b64) => {
      const bmp = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: 'image/png' }));
      const c = new OffscreenCanvas(bmp.width, bmp.height), g = c.getContext('2d');
      g.drawImage(bmp, 0, 0);
      return [[0.1, 0.1], [0.4, 0.6]].map(([x, y]) => [...g.getImageData(Math.floor(x * bmp.width), Math.floor(y * bmp.height), 1, 1).data].slice(0, 3));
    }, png.toString('base64'));
    const perto = (c, alvo) => c.every((v, i) => Math.abs(v - alvo[i]) <= 48);
    assert.ok(perto(cores[0], [192, 32, 128]) && perto(cores[1], [32, 192, 64]), 'a captura não é a tela da máquina: ' + JSON.stringify(cores));
    assert.equal(await esperarAviso(p, 'Captura salva na pasta Imagens deste computador.'), 'Captura salva na pasta Imagens deste computador.');

    // Recent sessions: the digits of the machine's name, the mode, the time.
    const rec = await p.evaluate(() => JSON.parse(localStorage.getItem('telvo.recentes')));
    assert.deepEqual([rec[0].id, rec[0].modo, typeof rec[0].quando], ['1', 'mexer', 'number']);

    await sairDa(p);
  });

  test('interruptores que a máquina recusa voltam a desligado, com o motivo; encerrar desliga antes de fechar', async () => {
    const p = await abrir();
    // The maker's ticket carries no permissions to the page: restart and
    // sound are refused here, saying why, and nothing is sent.
    let n = await marcar(p);
    await clicar(p, 'btAcoes', 'maReiniciar');
    const semPermissao = 'Esta sessão foi aberta sem a permissão de reiniciar.';
    assert.equal(await esperarAviso(p, semPermissao), semPermissao);
    assert.deepEqual(await daBarra(p, n), []);
    assert.deepEqual([await p.evaluate(() => document.getElementById('btAudio').disabled), await atributo(p, 'btAudio', 'title')],
      [true, 'Som da máquina: esta sessão foi aberta sem a permissão de áudio']);

    // Privacy: no confirmation; on at once, then the machine says no.
    n = await marcar(p);
    await clicar(p, 'btPrivacidade');
    assert.deepEqual(await daBarra(p, n), [{ canal: 'entrada', tipo: 'acao_privacidade', corpo: { sim: true } }]);
    const motivo = 'Modo privacidade: o modo privacidade não funciona numa sessão Wayland';
    assert.equal(await esperarAviso(p, motivo), motivo);
    assert.deepEqual([await atributo(p, 'btPrivacidade', 'aria-pressed'), await visivel(p, 'sbPrivacidade')], ['false', false]);

    // Input block: asked first, then refused the same way.
    n = await marcar(p);
    await clicar(p, 'btBloquearEntrada');
    assert.equal(await texto(p, 'confPergunta'), 'Bloquear o mouse e o teclado de quem está na máquina? A pessoa só volta a usar quando você desligar ou encerrar a sessão.');
    await clicar(p, 'confSim');
    await m.esperaMs(100);
    assert.deepEqual(await daBarra(p, n), [{ canal: 'entrada', tipo: 'acao_bloquear_entrada', corpo: { sim: true } }]);
    const motivo2 = 'Bloquear a entrada: Bloquear a entrada indisponível neste modo';
    assert.equal(await esperarAviso(p, motivo2), motivo2);
    assert.deepEqual([await atributo(p, 'btBloquearEntrada', 'aria-pressed'), await visivel(p, 'sbBloqueio')], ['false', false]);

    // A switch still on when the session is ended from the bar is sent off
    // first. The machine's refusal is held back here so the switch stays on.
    await p.evaluate(() => document.addEventListener('zav-acao-resultado', (ev) => ev.stopImmediatePropagation(), { capture: true }));
    await clicar(p, 'btPrivacidade');
    assert.equal(await visivel(p, 'sbPrivacidade'), true);
    n = await marcar(p);
    const nFim = fins();
    await clicar(p, 'btEncerrar');
    assert.equal(await texto(p, 'confPergunta'), 'Encerrar a sessão? A conexão com a máquina será fechada.');
    await clicar(p, 'confSim');
    // Read at once: the bar then asks the window to close.
    const [fora, r] = await Promise.all([daBarra(p, n), pg.lerPagina(p)]);
    assert.deepEqual(fora.filter((x) => x.canal === 'entrada'), [{ canal: 'entrada', tipo: 'acao_privacidade', corpo: { sim: false } }]);
    assert.deepEqual([r.caixa.titulo, r.caixa.texto], ['Sessão encerrada', 'A conexão com a máquina foi fechada. Pode fechar esta janela.']);
    await depoisDoFim(nFim);
    assert.ok(fins() > nFim, 'o agente não viu o fim');
    abertas.delete(p);
    await p.close().catch(() => {});
  });

  test('chat: corte em 2.000, 5 por segundo, 200 mensagens guardadas, não lidas', async () => {
    const p = await abrir();
    const nChat = ag.linhas.length;
    await clicar(p, 'btChat');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'chatTexto');
    await p.fill('#chatTexto', '  ' + 'a'.repeat(2500) + '  ');
    await p.keyboard.press('Enter');
    const l = await ag.esperar((x) => x.evento === 'chat', 5000, nChat);
    assert.equal(l && l.texto, 'a'.repeat(2000));
    assert.equal(await p.inputValue('#chatTexto'), '');
    await m.esperaMs(1100);
    // Six in one second: five go, the sixth stays in the box with the notice.
    // (typed in one turn of the page, as a fast typist within one second)
    await p.evaluate(() => {
      const t = document.getElementById('chatTexto');
      for (let i = 1; i <= 6; i++) {
        t.value = 'msg ' + i;
        t.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
      }
    });
    assert.equal(await esperarAviso(p, 'A mensagem não foi. Tente de novo.'), 'A mensagem não foi. Tente de novo.');
    assert.equal(await p.inputValue('#chatTexto'), 'msg 6');
    const itens = () => p.evaluate(() => [...document.querySelectorAll('#chatLista li')].map((x) => [x.querySelector('.legenda').textContent, x.querySelector('.corpo').textContent]));
    let lista = await itens();
    assert.equal(lista.length, 6);
    assert.match(lista[1][0], /^Você · \d\d:\d\d$/);
    await ag.esperar(() => ag.linhas.slice(nChat).filter((x) => x.evento === 'chat').length === 6, 5000, nChat);
    assert.deepEqual(ag.linhas.slice(nChat).filter((x) => x.evento === 'chat').slice(1).map((x) => x.texto), ['msg 1', 'msg 2', 'msg 3', 'msg 4', 'msg 5']);

    // From the machine, panel closed: listed as text, counted as unread.
    await p.keyboard.press('Escape');
    assert.equal(await visivel(p, 'painelChat'), false);
    ag.escrever('<b>oi</b>, técnico');
    assert.ok(await ag.esperar((x) => x.evento === 'enviado' && x.ok === true, 3000));
    for (let i = 0; i < 50 && !(await visivel(p, 'chatNaoLidas')); i++) await m.esperaMs(100);
    assert.equal(await texto(p, 'chatNaoLidas'), '1');
    lista = await itens();
    assert.deepEqual([lista.at(-1)[0].replace(/\d\d:\d\d$/, 'HH:MM'), lista.at(-1)[1]], ['Na máquina · HH:MM', '<b>oi</b>, técnico']);
    assert.equal(await p.evaluate(() => document.querySelectorAll('#chatLista b').length), 0);
    // Many more as the engine hands them over: the last 200 kept, "9+".
    await p.evaluate(() => { for (let i = 1; i <= 200; i++) window.__ouvinteChat('n' + i); });
    lista = await itens();
    assert.equal(lista.length, 200);
    assert.deepEqual([lista[0][1], lista[199][1]], ['n1', 'n200']);
    assert.equal(await texto(p, 'chatNaoLidas'), '9+');
    await clicar(p, 'btChat');
    assert.equal(await visivel(p, 'chatNaoLidas'), false);
    await p.screenshot({ path: foto('barra-chat.png') });

    await sairDa(p);
  });

  test('só ver: os controles de entrada ficam desligados e nada sai ao clicá-los', async () => {
    const p = await abrir({ modo: 'ver' });
    const estado = await p.evaluate(() => ['btTeclado', 'btArea', 'btBloquearEntrada', 'btPrivacidade', 'btDesenhar',
      'maCtrlAltDel', 'maTravar', 'maTrocar', 'maReiniciar', 'maDesligar'].map((i) => {
      const b = document.getElementById(i);
      return [i, b.disabled || b.getAttribute('aria-disabled') === 'true', b.title];
    }));
    assert.deepEqual(estado, [
      ['btTeclado', true, 'Só em sessão de controlar'], ['btArea', true, 'Só em sessão de controlar'],
      ['btBloquearEntrada', true, 'Só em sessão de controlar'], ['btPrivacidade', true, 'Só em sessão de controlar'],
      ['btDesenhar', true, 'Desenhar na tela: só em sessão de controlar'],
      ['maCtrlAltDel', true, 'Mandar Ctrl+Alt+Del só funciona em sessão de controlar.'],
      ['maTravar', true, 'Travar só funciona em sessão de mexer.'],
      ['maTrocar', true, 'Trocar de usuário só funciona em sessão de controlar.'],
      ['maReiniciar', true, 'Reiniciar a máquina só funciona em sessão de controlar.'],
      ['maDesligar', true, 'Desligar a máquina só funciona em sessão de controlar.'],
    ]);
    const n = await marcar(p);
    await p.evaluate(() => { for (const i of ['btTeclado', 'btArea', 'btBloquearEntrada', 'btPrivacidade', 'btDesenhar']) document.getElementById(i).click(); });
    await clicar(p, 'btAcoes');
    await clicar(p, 'maTravar');
    assert.equal(await esperarAviso(p, 'Travar só funciona em sessão de mexer.'), 'Travar só funciona em sessão de mexer.');
    // The mouse and keyboard on the picture.
    const v = await p.evaluate(() => { const r = document.getElementById('video').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; });
    await p.mouse.click(v[0], v[1]);
    await p.keyboard.type('abc');
    await m.esperaMs(300);
    assert.deepEqual((await saidas(p, n)).filter((x) => x.canal === 'entrada'), []);
    assert.equal(await visivel(p, 'confirmacao'), false);
    await sairDa(p);
  });

  test('tela cheia pela casca: a barra some sozinha e volta com o mouse no alto; capturas da barra', async () => {
    const p = await abrir({ maquina: '123 456 789' });
    await m.esperaMs(1500);  // a measurement or two for the connection panel
    await p.mouse.move(640, 400);
    await p.screenshot({ path: foto('barra-normal.png') });
    await clicar(p, 'btConexao');
    await m.esperaMs(1200);
    const painel = await p.evaluate(() => ['cxCodigo', 'cxCodec', 'cxFps', 'cxMbps', 'cxCaminho', 'cxAtraso'].map((i) => document.getElementById(i).textContent));
    assert.match(painel[0], /^\d{6}$/);
    assert.ok(painel.slice(1, 4).every((t) => t && t !== '—'), 'o painel não mostra as medidas: ' + JSON.stringify(painel));
    await p.screenshot({ path: foto('barra-conexao.png') });
    await clicar(p, 'btConexao', 'btTela');
    await p.screenshot({ path: foto('barra-menu-tela.png') });
    await clicar(p, 'btTela', 'btAcoes');
    await p.screenshot({ path: foto('barra-acoes.png') });
    await clicar(p, 'btAcoes');

    const escondida = () => p.evaluate(() => document.getElementById('barra').classList.contains('escondida'));
    await clicar(p, 'btTelaCheia');
    const pedido = await p.evaluate(() => window.__pedidos.filter((x) => x.pedido === 'tela_cheia').map((x) => x.capturar));
    assert.deepEqual(pedido, [true]);
    await p.mouse.move(640, 400);
    await m.esperaMs(300);
    assert.equal(await escondida(), false);
    await p.screenshot({ path: foto('barra-tela-cheia.png') });
    await m.esperaMs(2200);
    assert.equal(await escondida(), true, 'a barra não se escondeu na tela cheia');
    await p.screenshot({ path: foto('barra-tela-cheia-escondida.png') });
    // The mouse near the top, within the bar's ends, brings it back.
    await p.mouse.move(640, 10);
    await m.esperaMs(300);
    assert.equal(await escondida(), false);
    // Pinned, it stays.
    await clicar(p, 'btFixar');
    await p.mouse.move(640, 400);
    await m.esperaMs(2500);
    assert.equal(await escondida(), false, 'a barra fixada se escondeu');
    await clicar(p, 'btFixar', 'btTelaCheia');
    assert.deepEqual(await p.evaluate(() => window.__pedidos.filter((x) => x.pedido === 'tela_cheia').map((x) => x.capturar)), [true, false]);
    await m.esperaMs(2200);
    assert.equal(await escondida(), false, 'fora da tela cheia a barra se escondeu');

    // The theme saved by the main window: light (the page again, its ticket
    // spent: the bar over a refusal).
    const nFim = fins();
    await p.evaluate(() => { localStorage.setItem('telvo.tema', 'claro'); window.zavMotor.encerrar(); });
    await depoisDoFim(nFim);
    await p.reload();
    await p.waitForFunction(() => document.documentElement.classList.contains('claro'));
    await p.screenshot({ path: foto('barra-tema-claro.png') });
    await p.evaluate(() => localStorage.removeItem('telvo.tema'));
    await p.close();
  });

  // The first attempt may meet the control channel still opening: the
  // second, 1,500 ms later, is the one that must arrive.
  test('preferência de qualidade: "2" tenta o preset de novo 1.500 ms depois; "0" não manda', async () => {
    for (const [pref, esperado] of [['0', []], ['2', [2]]]) {
      const p = await abrir({ prefQualidade: pref });
      await m.esperaMs(2200);
      const presets = (await saidas(p, 0)).filter((x) => x.tipo === 'preset').map((x) => x.valor);
      assert.deepEqual([...new Set(presets)], esperado, 'pref_qualidade ' + pref);
      if (pref === '2') assert.ok(presets.length <= 2, JSON.stringify(presets));
      assert.equal(await p.evaluate(() => document.getElementById('qualidade').value), pref);
      await sairDa(p);
    }
  });
}
