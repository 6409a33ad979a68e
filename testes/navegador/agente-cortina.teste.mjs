// The privacy curtain and the session actions end to end: the real agent with
// its desktop services on $DISPLAY, chromium as the technician, and for the
// actions a stand-in logind on a private dbus-daemon (the machine is never
// restarted).
//
// Pictures of both sides are kept in the bench folder; TELVO_FOTOS=<folder>
// keeps them there instead.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { spawnSync } from 'node:child_process';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as pg from './paginas/sessao/produto.mjs';

const olho = join(m.build, 'plataforma', 'linux', 'telvo_cortina_olho');
const logindFalso = join(m.build, 'plataforma', 'linux', 'telvo_logind_falso');
const FUNDO = 'c02080', MARCA = '20c040';

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_CORTINA', {
  nome: 'agente: modo privacidade e ações da sessão dentro de unshare -n',
  desligar: 'TELVO_AGENTE_PONTA',
  faltando: () => (!m.pronto() ? 'faltam telvo-id/telvo-rele/telvo-agente-teste (TELVO_BUILD), ca-dev ou /usr/bin/chromium'
    : !m.temMesa() ? 'sem DISPLAY, zav-video ou telvo_gravador_x'
      : !existsSync(olho) || !existsSync(logindFalso) ? 'faltam telvo_cortina_olho ou telvo_logind_falso'
        : !existsSync('/usr/bin/dbus-daemon') ? 'falta dbus-daemon' : ''),
  prazoMs: 600000,
})) {
  const banca = m.montarBancada('telvo-agente-cortina-');
  const pastaFotos = () => process.env.TELVO_FOTOS || banca.pasta;

  // What the machine itself shows, and its input devices.
  const foto = (nome) => JSON.parse(spawnSync(olho, ['foto', ...(nome ? [join(pastaFotos(), nome)] : [])],
    { env: { ...process.env, TELVO_CORES: `${FUNDO},${MARCA}` }, encoding: 'utf8' }).stdout);
  const dispositivos = () => Object.fromEntries(JSON.parse(spawnSync(olho, ['dispositivos'], { encoding: 'utf8' }).stdout)
    .map((d) => [d.nome, d.ligado]));
  const locaisDesligados = (d = dispositivos()) => d['Xvfb mouse'] === false && d['Xvfb keyboard'] === false
    && d['Virtual core XTEST pointer'] && d['Virtual core XTEST keyboard'];
  const tudoLigado = (d = dispositivos()) => Object.values(d).every((x) => x);
  const cobertaLocal = (f = foto()) => f.preto > 0.9 && f.cores[FUNDO] === 0;
  const livreLocal = (f = foto()) => f.cores[FUNDO] > 0.3;
  async function ate(f, ms = 5000) {
    const fim = Date.now() + ms;
    while (Date.now() < fim) { if (await f()) return true; await m.esperaMs(100); }
    return !!(await f());
  }

  const perto = (c, alvo) => c.every((v, i) => Math.abs(v - alvo[i]) <= 48);
  // The technician's picture shows the painted window (magenta, green block).
  async function videoMostraAJanela(pagina, ms = 8000) {
    let img = null;
    const ok = await ate(async () => {
      img = await pg.imagem(pagina, [[0.1, 0.1], [0.4, 0.6], [0.9, 0.85]]);
      return img.cores.length === 3 && perto(img.cores[0], [192, 32, 128]) && perto(img.cores[1], [32, 192, 64])
        && perto(img.cores[2], [192, 32, 128]);
    }, ms);
    return { ok, img };
  }

  async function agenteNovo() {
    const ag = m.subirAgenteComMesa(banca.id.base);
    const ident = await ag.esperar((l) => l.evento === 'id', 10000);
    const chave = await ag.esperar((l) => l.evento === 'chave', 1000);
    assert.ok(ident && chave, 'o agente não registrou: ' + ag.stderr());
    return { ag, id: ident.id, chave: chave.spki };
  }
  async function sessao(a, pode) {
    const tec = m.parDeChaves();
    const s = await m.pedirSessao(a.id, banca.id.base, tec, 'mexer', pode);
    const pagina = await banca.nav.pagina();
    const r = await m.tecnico(pagina, { bilhete: s.bilhete, sessao: s.sessao, edicao: 'zav',
      chaveAgente: a.chave, chaveTecnicoJwk: tec.jwk });
    assert.ok(r.liberado, r.erro + ' / ' + a.ag.stderr().slice(-1500));
    const mandar = (tipo, corpo) => pagina.evaluate(([tp, c]) => window.entrada(tp, c), [tipo, corpo]);
    // The next "acao_resultado" for `acao` after the `desde`-th control message.
    const resultado = async (acao, desde, ms = 8000) => {
      const r2 = await m.esperarPagina(pagina, (x) => x.controles.slice(desde).some((c) => c.tipo === 'acao_resultado' && c.acao === acao), ms);
      return r2 && r2.controles.slice(desde).find((c) => c.tipo === 'acao_resultado' && c.acao === acao);
    };
    const nControles = async () => (await m.estado(pagina)).controles.length;
    const privacidade = async (sim) => {
      const n = await nControles();
      assert.ok(await mandar('acao_privacidade', { sim }));
      return resultado('privacidade', n);
    };
    return { pagina, mandar, resultado, nControles, privacidade };
  }
  const fins = (ag) => ag.linhas.filter((l) => l.evento === 'fim').length;

  test('cortina: a máquina fica preta e sem entrada local; o técnico segue vendo e mexendo; tudo volta', async () => {
    const grav = m.subirGravador();
    let a = null;
    try {
      const tela = await grav.esperar((l) => l.evento === 'pronto', 5000);
      assert.ok(tela, 'o gravador não abriu: ' + grav.stderr());
      assert.ok(tudoLigado(), 'dispositivos desligados antes do teste: ' + JSON.stringify(dispositivos()));
      a = await agenteNovo();
      let s = await sessao(a);
      const seg = await m.esperarPagina(s.pagina, (x) => x.controles.some((c) => c.tipo === 'tela_segura'), 5000);
      assert.ok(seg, 'tela_segura não chegou');
      assert.equal(seg.controles.find((c) => c.tipo === 'tela_segura').disponivel, true);
      const v0 = await videoMostraAJanela(s.pagina);
      assert.ok(v0.ok, 'o vídeo não mostrou a janela antes da cortina: ' + JSON.stringify(v0.img) + a.ag.stderr().slice(-1500));

      // On: the machine shows black (and the notice), the technician still
      // sees the window, Xvfb's own devices are off, XTest is on.
      const lig = await s.privacidade(true);
      assert.deepEqual(lig, { tipo: 'acao_resultado', acao: 'privacidade', ok: true });
      assert.ok(await a.ag.esperar((l) => l.evento === 'privacidade' && l.sim === true, 2000));
      assert.ok(cobertaLocal(foto('maquina-com-cortina.ppm')), 'a tela local não ficou preta: ' + JSON.stringify(foto()));
      const v = await videoMostraAJanela(s.pagina);
      assert.ok(v.ok, 'o técnico deixou de ver a área de trabalho: ' + JSON.stringify(v.img));
      await s.pagina.screenshot({ path: join(pastaFotos(), 'tecnico-com-cortina.png') });
      assert.ok(locaisDesligados(), JSON.stringify(dispositivos()));

      // The technician's click and keys pass through the cover.
      const desde = grav.linhas.length;
      const x = Math.floor(tela.l / 4), y = Math.floor(tela.a * 3 / 4);
      await s.mandar('mover', { x, y });
      await s.mandar('clicar', { botao: 'esquerdo', aperta: true });
      await s.mandar('clicar', { botao: 'esquerdo', aperta: false });
      await s.mandar('digitar', { texto: 'oi' });
      const teclas = () => grav.linhas.slice(desde).filter((l) => l.evento === 'tecla' && l.aperta).map((l) => l.simbolo).join('');
      await grav.esperar(() => teclas() === 'oi', 8000, desde);
      assert.deepEqual(grav.linhas.slice(desde).filter((l) => l.evento === 'botao').map((l) => [l.botao, l.aperta]), [[1, true], [1, false]]);
      assert.equal(teclas(), 'oi');

      // Off: all back.
      assert.equal((await s.privacidade(false)).ok, true);
      assert.ok(await ate(() => livreLocal(foto())), 'a tela local não voltou: ' + JSON.stringify(foto()));
      assert.ok(tudoLigado(), JSON.stringify(dispositivos()));

      // On, then the technician leaves: the session's end restores.
      assert.equal((await s.privacidade(true)).ok, true);
      assert.ok(cobertaLocal() && locaisDesligados());
      let n = fins(a.ag);
      await s.pagina.evaluate(() => window.sair());
      assert.ok(await a.ag.esperar(() => fins(a.ag) > n, 15000), 'a sessão não acabou');
      assert.ok(await ate(() => livreLocal(foto()) && tudoLigado()), 'o fim da sessão não restaurou');
      await s.pagina.close();

      // On, then the agent is killed: the watchdog restores.
      s = await sessao(a);
      assert.equal((await s.privacidade(true)).ok, true);
      assert.ok(cobertaLocal() && locaisDesligados());
      a.ag.p.kill('SIGKILL');
      await a.ag.saiu;
      a = null;
      assert.ok(await ate(() => livreLocal(foto('maquina-depois-do-agente-morto.ppm')) && tudoLigado()),
        'a morte do agente não restaurou: ' + JSON.stringify(dispositivos()));
      await s.pagina.close();
    } finally {
      if (a) await a.ag.parar();
      grav.p.stdin.end();
      await grav.parar();
    }
  });

  test('ações: cada uma chama o logind certo; a recusa chega ao técnico; sem "reiniciar" nada acontece; sem cortina no Wayland', async () => {
    const bus = m.processo('dbus-daemon', ['--session', '--nofork', '--print-address']);
    const end = await bus.esperar((l) => /^unix:/.test(l.texto || ''), 5000);
    assert.ok(end, 'dbus-daemon não subiu: ' + bus.stderr());
    const antes = process.env.DBUS_SYSTEM_BUS_ADDRESS;
    process.env.DBUS_SYSTEM_BUS_ADDRESS = end.texto;
    const lg = m.processo(logindFalso, ['--recusar', 'poweroff']);
    let a = null;
    try {
      assert.ok(await lg.esperar((l) => l.evento === 'pronto', 5000), 'o logind falso não subiu: ' + lg.stderr());
      // This agent believes it runs in a Wayland session: no curtain there.
      process.env.WAYLAND_DISPLAY = 'wayland-teste';
      try { a = await agenteNovo(); } finally { delete process.env.WAYLAND_DISPLAY; }
      const s = await sessao(a, { entrada: true, reiniciar: true });
      const seg = await m.esperarPagina(s.pagina, (x) => x.controles.some((c) => c.tipo === 'tela_segura'), 5000);
      assert.ok(seg, 'tela_segura não chegou');
      assert.equal(seg.controles.find((c) => c.tipo === 'tela_segura').disponivel, false);
      assert.deepEqual(await s.privacidade(true), { tipo: 'acao_resultado', acao: 'privacidade', ok: false,
        erro: 'o modo privacidade não funciona numa sessão Wayland' });

      const chamadas = (desde) => lg.linhas.slice(desde).filter((l) => l.evento === 'chamada');
      const casos = [
        ['reiniciar', { ok: true }, ['SetWallMessage', 'ScheduleShutdown'], /^\('reboot', uint64 \d+\)$/],
        ['desligar', { ok: false, erro: 'o logind recusou desligar: Interactive authentication required.' },
          ['SetWallMessage', 'ScheduleShutdown'], /^\('poweroff', uint64 \d+\)$/],
        ['trocar_usuario', { ok: true }, ['GetSessionByPID', 'ActivateSession'], /^\('c1',\)$/],
        ['travar', { ok: true }, ['GetSessionByPID', 'Lock'], /\(\)$/],
      ];
      for (const [acao, esperado, metodos, args] of casos) {
        const dL = lg.linhas.length;
        const dC = await s.nControles();
        assert.ok(await s.mandar('acao_' + acao, {}));
        const r = await s.resultado(acao, dC);
        assert.deepEqual(r, { tipo: 'acao_resultado', acao, ...esperado }, acao);
        const ch = chamadas(dL);
        assert.equal(ch[0].metodo, metodos[0], acao + ': ' + JSON.stringify(ch));
        const ultima = ch[ch.length - 1];
        assert.equal(ultima.metodo, metodos[1], acao + ': ' + JSON.stringify(ch));
        assert.match(ultima.args, args, acao);
      }
      await s.pagina.evaluate(() => window.sair());
      await s.pagina.close();

      // A ticket without "reiniciar": restart and shut down are dropped unanswered.
      const n = fins(a.ag);
      await a.ag.esperar(() => fins(a.ag) > n, 10000);
      const s2 = await sessao(a, { entrada: true });
      const dL = lg.linhas.length;
      const dC = await s2.nControles();
      await s2.mandar('acao_reiniciar', {});
      await s2.mandar('acao_desligar', {});
      assert.ok(!(await s2.resultado('reiniciar', dC, 1500)), 'um reiniciar sem permissão foi respondido');
      assert.deepEqual(chamadas(dL), []);
      await s2.pagina.evaluate(() => window.sair());
      await s2.pagina.close();
    } finally {
      if (a) await a.ag.parar();
      lg.p.stdin.end();
      await lg.parar();
      await bus.parar();
      if (antes === undefined) delete process.env.DBUS_SYSTEM_BUS_ADDRESS;
      else process.env.DBUS_SYSTEM_BUS_ADDRESS = antes;
    }
  });
}
