// Dialling by ID end to end, distributable edition (a build configured with
// -DTELVO_EDICAO=distribuivel; skipped otherwise): the real telvo2 in dial
// mode ("--sessao-discar") as the technician's window, with its own per-user
// folder, against the real agent (telvo-agente-teste, or a second telvo2
// main window), our ID server and relay on loopback, inside a network
// namespace with only loopback. The password exchange runs in the dialling
// window's shell; the page only carries it.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { conectarPagina } from './paginas/cdp.mjs';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as j from './paginas/principal/janela.mjs';

const { ws: WebSocket, wsServer: WebSocketServer } = createRequire(import.meta.url)('playwright-core/lib/utilsBundle');

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_DISCAR', {
  nome: 'discar por ID: a janela de discagem do telvo2 de ponta a ponta dentro de unshare -n',
  desligar: 'TELVO_DISCAR_PONTA',
  faltando: () => (j.edicaoDoBuild() !== 'distribuivel' ? 'o build é da edição do fabricante'
    : !process.env.DISPLAY ? 'sem DISPLAY'
      : !m.pronto() || !j.temJanela() ? 'faltam telvo2/servidores/agente (TELVO_BUILD) ou /usr/bin/chromium' : ''),
  prazoMs: 900000,
})) {
  const banca = m.montarBancada('telvo-discar-e2e-', { porta: 47444, discagens_por_minuto: 1000 });
  const PORTA = 9337;
  const capturas = process.env.TELVO_CAPTURAS || '';
  const ca = join(m.build, 'ca-dev');
  const SENHA = 'Cavalo Bateria 7';
  const UNICA = 'k7m2-p9qx';
  // The technician's computer: one per-user folder, so one dialler ID.
  const perfil = mkdtempSync(join(tmpdir(), 'telvo-discar-perfil-'));

  async function agente(args) {
    const ag = m.subirAgente(banca.id.base, ['--distribuivel', ...args]);
    const l = await ag.esperar((x) => x.evento === 'id', 10000);
    assert.ok(l, 'o agente não registrou: ' + ag.stderr());
    return { ag, id: l.id };
  }

  // The dial window as its user sees it.
  async function discar(id) {
    const p = m.processo(j.telvo2, ['--sessao-discar', id, '1'], { env: { ...process.env, TELVO_PASTA_BASE: perfil,
      QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:' + PORTA,
      QTWEBENGINE_CHROMIUM_FLAGS: '--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns' } });
    const pagina = await conectarPagina(PORTA, '/index.html', 30000);
    if (!pagina) throw new Error('a janela de discagem não abriu: ' + p.stderr().slice(-2000));
    const ver = () => pagina.evaluate(() => {
      const $ = (x) => document.getElementById(x);
      return {
        painel: !$('painelDiscar').hidden, texto: $('discarTexto').textContent, campo: !$('discarForm').hidden,
        codigoPainel: $('discarCodigo').textContent.replace(/ /g, ''),
        estado: $('estado').textContent, caixa: $('estadoSessao').hidden ? '' : $('estadoTexto').textContent,
        caixaCodigo: $('estadoCodigo').textContent.replace(/ /g, ''),
        liberado: window.zavMotor.liberado(), codigo: window.zavMotor.codigo(),
      };
    });
    const janela = {
      p, pagina, ver,
      // Waits until `f(state)` holds; gives the state, or null.
      ate: (f, ms = 30000) => j.ate(async () => { const v = await ver(); return f(v) ? v : null; }, ms),
      digitar: (senha) => pagina.evaluate((s) => {
        document.getElementById('discarSenha').value = s;
        document.getElementById('discarForm').requestSubmit();
      }, senha),
      capturar: async (nome) => { if (capturas) await pagina.screenshot({ path: join(capturas, 'discar-' + nome + '.png') }); },
      fechar: async () => { pagina.fechar(); await p.parar(); },
    };
    return janela;
  }

  async function comDiscagem(id, corpo) {
    const w = await discar(id);
    try {
      await corpo(w);
    } catch (e) {
      console.log('telvo2 (discagem):', w.p.stderr().slice(-3000));
      throw e;
    } finally {
      await w.fechar();
    }
  }

  test('discar, aceite: sem senha a máquina prova quem é, o mesmo código dos dois lados, e a pessoa libera', async () => {
    const a = await agente(['--politica', 'aceite', '--aceite', 'aceitar', '--aceite-ms', '1500']);
    try {
      await comDiscagem(a.id, async (w) => {
        const agrupado = a.id.replace(/(\d{3})(?=\d)/g, '$1 ');
        const conectando = await w.ate((v) => v.painel && v.texto === 'Conectando a ' + agrupado + '…', 10000);
        assert.ok(conectando, 'o painel não mostrou "Conectando a…": ' + JSON.stringify(await w.ver()));
        await w.capturar('conectando');
        const esperando = await w.ate((v) => v.caixa && v.caixaCodigo.length === 6 && !v.campo);
        assert.ok(esperando, 'não chegou a esperar o aceite: ' + JSON.stringify(await w.ver()));
        await w.capturar('aceite-codigo');
        const pergunta = await a.ag.esperar((l) => l.evento === 'aceite', 10000);
        assert.equal(pergunta.codigo, esperando.caixaCodigo, 'os códigos dos dois lados diferem');
        const fim = await w.ate((v) => v.liberado);
        assert.ok(fim, 'não liberou: ' + JSON.stringify(await w.ver()));
        assert.equal(fim.codigo, pergunta.codigo);
        assert.ok(!fim.painel, 'o painel ficou depois de liberar');
        await w.capturar('liberado');
      });
    } finally { await a.ag.parar(); }
  });

  test('discar, aceite: a recusa da pessoa chega como recusa, nunca como "desconectado"', async () => {
    const a = await agente(['--politica', 'aceite', '--aceite', 'recusar', '--aceite-ms', '300']);
    try {
      for (let i = 0; i < 3; i++) {
        await comDiscagem(a.id, async (w) => {
          const v = await w.ate((x) => /recusou o acesso/.test(x.texto) && x.painel);
          assert.ok(v, 'a recusa não chegou: ' + JSON.stringify(await w.ver()));
          if (i === 0) await w.capturar('recusado');
        });
      }
    } finally { await a.ag.parar(); }
  });

  test('discar, senha: o campo aparece; a de uso único em maiúsculas e a permanente liberam sem perguntar; depois de uma errada, a certa entra na mesma janela', async () => {
    const a = await agente(['--politica', 'senha', '--senha', SENHA, '--senha-unica', UNICA]);
    try {
      const campo = 'Digite a senha de quem vai ser atendido.';
      await comDiscagem(a.id, async (w) => {
        const v = await w.ate((x) => x.campo && x.texto === campo);
        assert.ok(v, 'o campo da senha não apareceu: ' + JSON.stringify(await w.ver()));
        await w.digitar(UNICA.toUpperCase());
        const fim = await w.ate((x) => x.liberado);
        assert.ok(fim, 'a senha de uso único em maiúsculas não liberou: ' + JSON.stringify(await w.ver()) + a.ag.stderr().slice(-800));
      });
      await comDiscagem(a.id, async (w) => {
        assert.ok(await w.ate((x) => x.campo && x.texto === campo), 'o campo da senha não apareceu');
        await w.capturar('senha-campo');
        await w.digitar('nao-e-essa');
        assert.ok(await w.ate((x) => x.campo && /^Senha errada\./.test(x.texto)), JSON.stringify(await w.ver()));
        // The next try dials again from the same window.
        await w.digitar(SENHA);
        const fim = await w.ate((x) => x.liberado);
        assert.ok(fim, 'a senha permanente não liberou na segunda tentativa: ' + JSON.stringify(await w.ver()) + a.ag.stderr().slice(-800));
        await w.capturar('senha-liberado');
      });
      assert.ok(!a.ag.linhas.some((l) => l.evento === 'aceite'), 'com a política "senha" a pessoa foi perguntada');
    } finally { await a.ag.parar(); }
  });

  test('discar, senha: a errada diz quantas restam, sempre antes de fechar; no limite, a espera com contagem', async () => {
    const a = await agente(['--politica', 'senha', '--senha', SENHA]);
    try {
      for (let i = 1; i <= 5; i++) {
        await comDiscagem(a.id, async (w) => {
          assert.ok(await w.ate((x) => x.campo), 'o campo da senha não apareceu: ' + JSON.stringify(await w.ver()));
          // A permanent password is byte for byte: another case is wrong.
          await w.digitar(SENHA.toLowerCase());
          if (i < 5) {
            const restam = 5 - i;
            const esperado = 'Senha errada. ' + (restam === 1 ? 'Resta 1 tentativa' : 'Restam ' + restam + ' tentativas') +
              ' antes de a máquina pedir para esperar.';
            const v = await w.ate((x) => x.texto === esperado);
            assert.ok(v, `tentativa ${i}: ` + JSON.stringify(await w.ver()));
            assert.ok(v.campo, 'o campo não voltou para a próxima tentativa');
            if (i === 1) await w.capturar('senha-errada');
          } else {
            const v = await w.ate((x) => /^Muitas senhas erradas: a máquina só aceita outra tentativa em 0:[23]\d\.$/.test(x.texto));
            assert.ok(v, 'a trava não chegou com a contagem: ' + JSON.stringify(await w.ver()));
            await m.esperaMs(1200);
            const depois = await w.ver();
            assert.notEqual(depois.texto, v.texto, 'a contagem não andou');
            await w.capturar('trava');
          }
        });
      }
    } finally { await a.ag.parar(); }
  });

  test('discar, os dois: o campo com "ou aceitar" e o código; a senha libera, e sem senha o aceite libera', async () => {
    const a = await agente(['--politica', 'os_dois', '--senha', SENHA, '--aceite', 'aceitar', '--aceite-ms', '8000']);
    try {
      await comDiscagem(a.id, async (w) => {
        const v = await w.ate((x) => x.campo && x.texto === 'Aguardando a pessoa aceitar, ou digite a senha');
        assert.ok(v, 'o campo com aceite não apareceu: ' + JSON.stringify(await w.ver()));
        const pergunta = await a.ag.esperar((l) => l.evento === 'aceite', 10000);
        assert.equal(v.codigoPainel, pergunta.codigo, 'o código do painel não é o da máquina');
        await w.capturar('os-dois');
        await w.digitar(SENHA);
        assert.ok(await w.ate((x) => x.liberado, 6000), 'a senha não liberou antes do aceite');
      });
      await comDiscagem(a.id, async (w) => {
        assert.ok(await w.ate((x) => x.campo), 'o campo não apareceu');
        assert.ok(await w.ate((x) => x.liberado, 20000), 'o aceite não liberou: ' + JSON.stringify(await w.ver()));
      });
    } finally { await a.ag.parar(); }
  });

  test('discar: quem não está na lista de IDs é recusado sem pergunta', async () => {
    const outro = await m.idDoDiscador(banca.id.base, m.sementeDoDiscador('lista'));
    const a = await agente(['--politica', 'os_dois', '--senha', SENHA, '--lista', outro]);
    try {
      await comDiscagem(a.id, async (w) => {
        const v = await w.ate((x) => x.caixa || /recus/.test(x.estado));
        assert.ok(v && !v.liberado, 'não foi recusado: ' + JSON.stringify(await w.ver()));
        assert.ok(await w.ate((x) => /A pessoa recusou|recusou o acesso/.test(x.caixa + x.texto)), JSON.stringify(await w.ver()));
        assert.ok(!a.ag.linhas.some((l) => l.evento === 'aceite'), 'a pessoa foi perguntada');
      });
    } finally { await a.ag.parar(); }
  });

  // A relay in the middle that puts other fingerprints in both ends' SDP.
  async function releQueReescreve() {
    const real = m.processo(join(m.build, 'servidores', 'rele', 'telvo-rele'), ['--ouvir', '127.0.0.1:47446',
      '--cert', join(ca, 'servidor.pem'), '--chave', join(ca, 'servidor.key')]);
    assert.ok(await real.esperar((l) => /^ouvindo em/.test(l.texto || ''), 10000), real.stderr());
    const trocar = (t) => t.replace(/(a=fingerprint:sha-256 )([0-9A-Fa-f]{2})/gi,
      (_, p, h) => p + (h.toUpperCase() === 'AB' ? 'CD' : 'AB'));
    const srv = createServer({ cert: readFileSync(join(ca, 'servidor.pem')), key: readFileSync(join(ca, 'servidor.key')) });
    const wss = new WebSocketServer({ server: srv });
    wss.on('connection', (cli, req) => {
      const up = new WebSocket('wss://127.0.0.1:47446' + req.url, { ca: readFileSync(join(ca, 'ca.pem')) });
      const fila = [];
      up.on('open', () => { for (const x of fila.splice(0)) up.send(x); });
      cli.on('message', (d) => { const t = trocar(String(d)); if (up.readyState === 1) up.send(t); else fila.push(t); });
      up.on('message', (d) => { if (cli.readyState === 1) cli.send(trocar(String(d))); });
      cli.on('close', () => up.close());
      up.on('close', () => cli.close());
      up.on('error', () => cli.close());
    });
    await new Promise((res) => srv.listen(47443, '127.0.0.1', res));
    return { parar: async () => { wss.close(); srv.close(); await real.parar(); } };
  }

  test('discar: um relé que troca as impressões é recusado dos dois lados, com e sem senha', async () => {
    await banca.rele.parar();
    const falso = await releQueReescreve();
    try {
      for (const [politica, senha] of [['aceite', null], ['senha', SENHA]]) {
        const a = await agente(['--politica', politica, '--senha', SENHA, '--aceite', 'aceitar']);
        try {
          await comDiscagem(a.id, async (w) => {
            if (senha) {
              // The field never shows: the machine never proves itself.
              const v = await w.ate((x) => x.campo || /^recusado/.test(x.estado), 30000);
              assert.ok(v && !v.campo, 'com o relé no meio o campo da senha apareceu: ' + JSON.stringify(v));
            }
            const v = await w.ate((x) => /^recusado|desconectado/.test(x.estado), 30000);
            assert.ok(v && !v.liberado, 'a janela não recusou: ' + JSON.stringify(await w.ver()));
            assert.ok(!a.ag.linhas.some((l) => l.evento === 'aceite' || l.evento === 'sessao'),
              'o agente confiou na conexão: ' + JSON.stringify(a.ag.linhas));
          });
        } finally { await a.ag.parar(); }
      }
    } finally {
      await falso.parar();
      banca.rele = await m.subirRele();
    }
  });

  test('discar da janela principal: o ID digitado abre a janela de discagem, que entra com a senha de uso único', async () => {
    await j.comJanela(async (principalAgente, id) => {
      // The other computer: a second telvo2 main window, consent or password.
      await principalAgente.avaliar(() => {
        const s = document.querySelector('[data-chave=aceite]');
        s.value = 'os_dois';
        s.dispatchEvent(new Event('change'));
      });
      assert.equal(await j.ate(() => principalAgente.texto('ajustes-situacao').then((t) => t === 'Salvo.' && t)), 'Salvo.');
      const unica = await principalAgente.texto('senha-unica');
      await comDiscagem(id, async (w) => {
        assert.ok(await w.ate((x) => x.campo), 'o campo não apareceu: ' + JSON.stringify(await w.ver()));
        await w.digitar(unica.toUpperCase());
        assert.ok(await w.ate((x) => x.liberado), 'a senha de uso único não liberou: ' + JSON.stringify(await w.ver()));
        assert.ok(await j.ate(() => principalAgente.visivel('faixa')), 'a faixa não apareceu na outra máquina');
      });
    });
  });

  test('a janela principal disca: abre o processo de discagem com o ID digitado', async () => {
    await j.comJanela(async (janela) => {
      await janela.avaliar(() => {
        const a = document.getElementById('alvo');
        a.value = '123 456 789';
        a.dispatchEvent(new Event('input'));
        document.getElementById('conectar').click();
      });
      const info = await j.ate(() => janela.texto('conexao').then((t) => /aberta numa janela/.test(t) && t));
      assert.ok(info, 'a janela principal não abriu a discagem: ' + await janela.texto('conexao'));
      await janela.capturar('discar-principal');
      // The dial process runs on its own, detached from the main window.
      const achado = await j.ate(async () => {
        const { execFileSync } = await import('node:child_process');
        const ps = execFileSync('ps', ['-eo', 'pid=,args='], { encoding: 'utf8' });
        return ps.split('\n').find((l) => l.includes('--sessao-discar 123456789 1'));
      });
      assert.ok(achado, 'o processo de discagem não subiu');
      process.kill(Number(achado.trim().split(/\s+/)[0]), 'SIGTERM');
    });
  });

  test('fim', () => rmSync(perfil, { recursive: true, force: true }));
}
